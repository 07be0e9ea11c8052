/*
 * Runs bytes through a chain of protections, taking them from a memory buffer, a stream, a file or
 * a text. ProcessFile and ProcessText wrap their data in a stream and hand it to ProcessStream,
 * which reads a chunk, passes it to ProcessChunk and, except for actDigest, writes the result out.
 * ProcessBuffer needs no stream and makes a single ProcessChunk call on the caller's memory. Both
 * paths call StartProcessing first and FinishProcessing last, also when a chunk fails. Progress
 * goes to one callback slot shared by the whole process.
 */
#include "vfs/protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/positional_io.h"
#include "vfs/formats.h"

namespace nelvo::vfs {

namespace {

struct ProgressHook {
  TProgressCallback callback = nullptr;
  void* receiver = nullptr;
};
ProgressHook g_progress;

// Takes the reason from errno, so it must be called before anything else can change errno.
[[noreturn]] void raise_file_error(const char* what, const std::string& name) {
  throw std::runtime_error(fmt::format("Cannot {} file \"{}\": {}", what, name, std::strerror(errno)));
}

// A file opened by descriptor; closed with the object.
class FileStream final : public TProtectionStream {
 public:
  FileStream(int fd, std::string name) : m_fd(fd), m_name(std::move(name)) {}
  ~FileStream() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  std::int64_t Size() override {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) raise_file_error("read", m_name);
    return st.st_size;
  }
  std::int64_t Position() override { return m_position; }
  void Seek(std::int64_t position) override { m_position = std::max<std::int64_t>(0, position); }
  std::int64_t Read(void* buffer, std::int64_t count) override {
    for (;;) {
      const ssize_t n = ::pread(m_fd, buffer, static_cast<std::size_t>(count), m_position);
      // A signal that arrives before any byte was read is no failure: the same read is tried again
      // at the same offset.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) raise_file_error("read", m_name);
      m_position += n;
      return n;
    }
  }
  void Write(const void* buffer, std::int64_t count) override {
    const platform::Transfer t = platform::write_full_at(m_fd, buffer, static_cast<std::size_t>(count),
                                                          static_cast<std::uint64_t>(m_position));
    // The position moves by what was really written, also when the transfer then fails.
    m_position += static_cast<std::int64_t>(t.done);
    if (t.error != 0) raise_file_error("write", m_name);
  }
  // Cuts the file at the current position: its length is what was written.
  void Truncate() {
    if (::ftruncate(m_fd, m_position) != 0) raise_file_error("write", m_name);
  }

 private:
  int m_fd;
  std::string m_name;
  // The stream's own offset. Reads and writes name it explicitly, so the descriptor's kernel
  // offset plays no part.
  std::int64_t m_position = 0;
};

std::unique_ptr<FileStream> open_file(const std::string& name, int flags) {
  const int fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) raise_file_error("open", name);
  return std::make_unique<FileStream>(fd, name);
}

bool blank(std::string_view s) {
  // An empty name is blank too, and so is one made only of spaces and control characters.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

// Whether both names lead to one existing file.
bool same_file(const std::string& a, const std::string& b) {
  // Compares device and inode, and stat follows symbolic links, so links and different spellings
  // of a path are recognised. If either file is missing the answer is false.
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::int64_t TMemoryProtectionStream::Read(void* buffer, std::int64_t count) {
  const std::int64_t size = Size();
  if (count <= 0 || m_position >= size) return 0;
  const std::int64_t n = std::min(count, size - m_position);
  std::memcpy(buffer, m_bytes.data() + m_position, static_cast<std::size_t>(n));
  m_position += n;
  return n;
}

void TMemoryProtectionStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return;
  // Writing past the end grows the block, and a gap left by an earlier Seek is filled with zeros:
  // 4 bytes, position 6, count 2 give a size of 8 with bytes 4 and 5 zero.
  const auto end = static_cast<std::size_t>(m_position + count);
  if (end > m_bytes.size()) m_bytes.resize(end);
  std::memcpy(m_bytes.data() + m_position, buffer, static_cast<std::size_t>(count));
  m_position += count;
}

TProtection::TProtection(TProtection* inner) { SetInner(inner); }

TProtection::~TProtection() = default;

void TProtection::SetInner(TProtection* value) {
  if (value == m_inner.get()) return;
  // Walks the whole chain of the new value before anything is changed, so a refusal leaves the old
  // inner in place. Passing the object itself is caught at the first step.
  for (const TProtection* p = value; p != nullptr; p = p->m_inner.get()) {
    if (p == this) throw EProtection("Circular Protection detected, Protection Object is invalid.");
  }
  // The new reference is taken before the old one is dropped, when the temporary that received it
  // goes away.
  m_inner = Ref<TProtection>(value);
}

void TProtection::StartProcessing(TProtectionAction action) {
  if (m_inner) m_inner->StartProcessing(action);
}

void TProtection::FinishProcessing(TProtectionAction action) {
  if (m_inner) m_inner->FinishProcessing(action);
}

// The base class changes no bytes; it only passes the chunk inwards, as StartProcessing and
// FinishProcessing do with their calls.
void TProtection::ProcessChunk(std::uint8_t* buffer, std::int64_t size, TProtectionAction action) {
  if (m_inner) m_inner->ProcessChunk(buffer, size, action);
}

std::int64_t TProtection::ProcessBuffer(void* buffer, std::int64_t size, TProtectionAction action) {
  StartProcessing(action);
  try {
    ProcessChunk(static_cast<std::uint8_t*>(buffer), size, action);
  } catch (...) {
    FinishProcessing(action);
    throw;
  }
  FinishProcessing(action);
  return size;
}

void TProtection::ProcessStream(TProtectionStream* source, TProtectionStream* dest, TProtectionAction action,
                                std::int64_t size) {
  if (source == nullptr) return;
  if (dest == nullptr) dest = source;
  // With a size of zero or more the run starts at the source's current position instead.
  if (size < 0) {
    size = source->Size();
    source->Seek(0);
  }
  StartProcessing(action);
  // Finishing runs also when a step fails; the first failure is the one passed on.
  auto finish = [&] {
    ReportProgress(this, 0, 0);
    FinishProcessing(action);
  };
  try {
    ReportProgress(this, 0, size);
    auto buffer = std::make_unique<std::uint8_t[]>(kProtectionChunk);
    // Reading and writing keep separate positions because both may be the same stream. Coding
    // 10000 bytes in place goes in chunks of 4096, 4096 and 1808: after the first read the stream
    // stands at 4096, is set back to 0 for the write, and s brings it to 4096 for the next read.
    std::int64_t s = source->Position();
    std::int64_t d = dest->Position();
    std::int64_t done = 0;
    while (done < size) {
      const std::int64_t want = std::min(size - done, kProtectionChunk);
      if (action != actDigest) source->Seek(s);
      const std::int64_t n = source->Read(buffer.get(), want);
      // A source shorter than the requested size ends the run early without an error.
      if (n <= 0) break;
      s = source->Position();
      ProcessChunk(buffer.get(), n, action);
      if (action != actDigest) {
        dest->Seek(d);
        dest->Write(buffer.get(), n);
        d = dest->Position();
      }
      done += n;
      ReportProgress(this, done, size);
    }
  } catch (...) {
    // A second failure while finishing is swallowed so that the rethrow below passes on the
    // original one.
    try {
      finish();
    } catch (...) {
    }
    throw;
  }
  finish();
}

void TProtection::ProcessFile(const std::string& source_name, const std::string& dest_name,
                              TProtectionAction action) {
  std::unique_ptr<FileStream> source;
  std::unique_ptr<FileStream> dest;
  // The test must come before the files are opened: opening the destination with O_TRUNC would
  // empty the source if both were one file.
  const bool in_place = action != actDigest && (blank(dest_name) || same_file(source_name, dest_name));
  if (!in_place) {
    source = open_file(source_name, O_RDONLY);
    if (action != actDigest) dest = open_file(dest_name, O_WRONLY | O_CREAT | O_TRUNC);
  } else {
    source = open_file(source_name, O_RDWR);
  }
  // Without a separate destination the source is coded in place, and its length stays the same
  // because each chunk is written back with the size it was read.
  ProcessStream(source.get(), dest ? dest.get() : source.get(), action, source->Size());
  if (dest) dest->Truncate();
}

std::string TProtection::ProcessText(std::string_view text, TProtectionAction action, int format_id) {
  if (text.empty()) return {};
  // Decoding from the text format comes before decryption, while for other actions the encoding
  // follows the run. An empty text has already returned without a run.
  std::string bytes = action == actDecrypt
                          ? FormatTextToBytes(text.data(), static_cast<std::int64_t>(text.size()), format_id)
                          : std::string(text);
  TMemoryProtectionStream stream(std::move(bytes));
  ProcessStream(&stream, &stream, action, stream.Size());
  const std::string& out = stream.bytes();
  if (action == actDecrypt) return out;
  return BytesToFormatText(out.data(), static_cast<std::int64_t>(out.size()), format_id);
}

int AcquireProtection(TProtection* object) {
  if (object == nullptr) return 0;
  object->AddRef();
  return object->RefCount();
}

int ReleaseProtection(TProtection* object) {
  if (object == nullptr) return 0;
  // The count is worked out before Release, which may delete the object.
  const int left = object->RefCount() - 1;
  object->Release();
  return left;
}

int CompareBytes(const void* a, const void* b, std::int64_t n) {
  const auto* pa = static_cast<const std::uint8_t*>(a);
  const auto* pb = static_cast<const std::uint8_t*>(b);
  for (std::int64_t i = 0; i < n; ++i) {
    // The first differing byte decides, compared as unsigned: 0x80 against 0x7F gives 1.
    if (pa[i] != pb[i]) return int(pa[i]) - int(pb[i]);
  }
  return 0;
}

void XorBytes(const void* a, const void* b, std::int64_t n, void* dest) {
  const auto* pa = static_cast<const std::uint8_t*>(a);
  const auto* pb = static_cast<const std::uint8_t*>(b);
  auto* pd = static_cast<std::uint8_t*>(dest);
  // Each byte is read before its place is written, so dest may be the same buffer as a or b.
  for (std::int64_t i = 0; i < n; ++i) pd[i] = pa[i] ^ pb[i];
}

int GetCPUType() { return 4; }

// Replaces callback and receiver together; a null callback turns reporting off.
void SetProgressCallback(TProgressCallback callback, void* receiver) { g_progress = {callback, receiver}; }

void ReportProgress(TProtection* sender, std::int64_t position, std::int64_t total) {
  if (g_progress.callback) g_progress.callback(g_progress.receiver, sender, position, total);
}

}  // namespace nelvo::vfs
