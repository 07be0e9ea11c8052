/*
 * Decrypts and encrypts passphrase messages held in memory. Both directions take the same path:
 * refuse unusable arguments, make a fresh librnp context, wrap the bytes as an input and a memory
 * output, build an operation on them, execute it and copy the result out. Nothing is kept between
 * calls. Each raw handle goes into a unique_ptr as soon as it exists, so early returns free it.
 * Reading has one more gate: plain text is returned only after the integrity check has passed, and
 * librnp's output buffer is wiped whether it did or not.
 */
#include "platform/pgp.h"

#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace nelvo::platform {

namespace {

// The handles are opaque structs, and each kind has its own librnp destroy call. unique_ptr skips
// the deleter for a null handle.
struct FfiDeleter {
  void operator()(rnp_ffi_st* p) const { rnp_ffi_destroy(p); }
};
struct InputDeleter {
  void operator()(rnp_input_st* p) const { rnp_input_destroy(p); }
};
struct OutputDeleter {
  void operator()(rnp_output_st* p) const { rnp_output_destroy(p); }
};
struct VerifyDeleter {
  void operator()(rnp_op_verify_st* p) const { rnp_op_verify_destroy(p); }
};
struct EncryptDeleter {
  void operator()(rnp_op_encrypt_st* p) const { rnp_op_encrypt_destroy(p); }
};
struct BufferDeleter {
  void operator()(char* p) const { rnp_buffer_destroy(p); }
};

// ZLIB's fastest level: a sign-out waits for its backup, and a database's
// pages compress nearly as well as at the default level.
constexpr int kCompressionLevel = 1;

// The code stays 0 because a librnp result is not an errno value; its text goes into the message
// instead.
Error pgp_error(const std::string& what, rnp_result_t rc) {
  return Error{0, "OpenPGP: " + what + " (" + rnp_result_to_string(rc) + ")"};
}

// The passphrase as librnp asks for it; only the symmetric decryption of data
// gets it (no key is ever unlocked here).
struct PassphraseRequest {
  std::string_view passphrase;
};

// librnp calls this back while it decrypts, with `context` pointing at the PassphraseRequest.
// `key` is null when the request is for symmetric data; returning false supplies no passphrase.
bool provide_passphrase(rnp_ffi_t, void* context, rnp_key_handle_t key, const char* pgp_context, char buf[],
                        std::size_t buf_len) {
  const auto* request = static_cast<const PassphraseRequest*>(context);
  if (request == nullptr || key != nullptr || pgp_context == nullptr ||
      std::string_view(pgp_context) != "decrypt (symmetric)") {
    return false;
  }
  // One byte more is needed for the terminator: with a 256-byte buffer a 255-byte passphrase fits,
  // and a 256-byte one is refused rather than cut.
  if (request->passphrase.size() + 1 > buf_len) return false;
  memcpy(buf, request->passphrase.data(), request->passphrase.size());
  buf[request->passphrase.size()] = '\0';
  return true;
}

// /dev/null for the context's error stream, closed after the context.
class NullLog {
 public:
  NullLog() : m_fd(open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullLog() {
    if (m_fd >= 0) close(m_fd);
  }
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// A context without keyrings whose error stream goes to `log` (which must
// outlive it).
[[nodiscard]] std::expected<std::unique_ptr<rnp_ffi_st, FfiDeleter>, Error> make_context(const NullLog& log) {
  rnp_ffi_t raw_ffi = nullptr;
  if (rnp_result_t rc = rnp_ffi_create(&raw_ffi, "GPG", "GPG"); rc != RNP_SUCCESS) {
    return std::unexpected(pgp_error("cannot create a context", rc));
  }
  std::unique_ptr<rnp_ffi_st, FfiDeleter> ffi(raw_ffi);
  if (log.fd() >= 0) rnp_ffi_set_log_fd(ffi.get(), log.fd());
  return ffi;
}

}  // namespace

std::expected<PgpPlainText, Error> decrypt_with_passphrase(std::string_view message, std::string_view passphrase,
                                                           std::size_t max_output) {
  if (message.empty()) return std::unexpected(Error{0, "OpenPGP: the message is empty"});
  if (message.size() > kPgpMaxMessageBytes) {
    return std::unexpected(Error{0, "OpenPGP: the message is larger than " + std::to_string(kPgpMaxMessageBytes) +
                                        " bytes"});
  }
  // A passphrase with a zero byte cannot pass librnp's C-string interface
  // whole; refusing it is better than decrypting with a shortened secret.
  if (passphrase.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{0, "OpenPGP: the passphrase contains a zero byte"});
  }

  NullLog log;
  NELVO_TRY(ffi, make_context(log));
  PassphraseRequest request{passphrase};
  // Only the address of `request` is handed over, so it must still be alive when
  // rnp_op_verify_execute asks for the passphrase.
  rnp_ffi_set_pass_provider(ffi.get(), provide_passphrase, &request);

  rnp_input_t raw_input = nullptr;
  // The false means no copy: librnp reads the caller's bytes in place, so `message` must stay
  // valid until the operation is over.
  if (rnp_result_t rc = rnp_input_from_memory(&raw_input, reinterpret_cast<const std::uint8_t*>(message.data()),
                                              message.size(), false);
      rc != RNP_SUCCESS) {
    return std::unexpected(pgp_error("cannot read the message", rc));
  }
  std::unique_ptr<rnp_input_st, InputDeleter> input(raw_input);
  rnp_output_t raw_output = nullptr;
  if (rnp_result_t rc = rnp_output_to_memory(&raw_output, max_output); rc != RNP_SUCCESS) {
    return std::unexpected(pgp_error("cannot make the output", rc));
  }
  std::unique_ptr<rnp_output_st, OutputDeleter> output(raw_output);

  rnp_op_verify_t raw_op = nullptr;
  if (rnp_result_t rc = rnp_op_verify_create(&raw_op, ffi.get(), input.get(), output.get()); rc != RNP_SUCCESS) {
    return std::unexpected(pgp_error("cannot start the decryption", rc));
  }
  std::unique_ptr<rnp_op_verify_st, VerifyDeleter> op(raw_op);
  // Without this flag a signature that cannot be verified, for want of the signer's key, could
  // fail the whole decryption.
  rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT);
  // The result is acted on only after the output buffer has been fetched, since a failed run can
  // leave part of the plain text there to be wiped.
  const rnp_result_t rc = rnp_op_verify_execute(op.get());

  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  // The false asks for no copy: `bytes` points into the output's own memory, so wiping it clears
  // librnp's buffer, and it is valid only while `output` lives.
  const bool have_output = rnp_output_memory_get_buf(output.get(), &bytes, &length, false) == RNP_SUCCESS;
  auto wipe_output = [&] {
    if (have_output && bytes != nullptr && length > 0) explicit_bzero(bytes, length);
  };
  if (rc != RNP_SUCCESS) {
    wipe_output();
    if (rc == RNP_ERROR_BAD_PASSWORD) return std::unexpected(pgp_error("wrong passphrase", rc));
    // A full buffer is taken as the sign that the cap was hit: with max_output 1000 and 1000 bytes
    // written, the error speaks of the size, not of a damaged message.
    if (rc == RNP_ERROR_OUT_OF_MEMORY || (have_output && length >= max_output)) {
      return std::unexpected(pgp_error("the plain text is larger than " + std::to_string(max_output) + " bytes", rc));
    }
    return std::unexpected(pgp_error("cannot decrypt the message", rc));
  }
  if (!have_output) return std::unexpected(Error{0, "OpenPGP: no plain text"});

  // Only data whose integrity check ran and passed counts: librnp hands out
  // the plain text of a message without MDC (and of a bare literal packet)
  // as a success.
  char* raw_mode = nullptr;
  char* raw_cipher = nullptr;
  bool valid = false;
  bool protected_ok = false;
  if (rnp_op_verify_get_protection_info(op.get(), &raw_mode, &raw_cipher, &valid) == RNP_SUCCESS) {
    std::unique_ptr<char, BufferDeleter> mode(raw_mode);
    std::unique_ptr<char, BufferDeleter> cipher(raw_cipher);
    const std::string_view m = mode != nullptr ? std::string_view(mode.get()) : std::string_view();
    // librnp names CFB with MDC "cfb-mdc", so that mode passes when `valid` is true, as the AEAD
    // modes do; plain "cfb" fails even then.
    protected_ok = valid && m != "none" && m != "cfb";
  }
  if (!protected_ok) {
    wipe_output();
    return std::unexpected(Error{0, "OpenPGP: the message has no passing integrity check"});
  }

  PgpPlainText result;
  // The copy must come before the wipe, which clears the very buffer that `bytes` points into.
  result.data.assign(reinterpret_cast<const char*>(bytes), length);
  wipe_output();
  result.encrypted = true;
  char* raw_name = nullptr;
  std::uint32_t mtime = 0;
  if (rnp_op_verify_get_file_info(op.get(), &raw_name, &mtime) == RNP_SUCCESS) {
    std::unique_ptr<char, BufferDeleter> name(raw_name);
    if (name != nullptr) result.file_name = name.get();
    result.time = mtime;
  }
  return result;
}

std::expected<std::string, Error> encrypt_with_passphrase(std::string_view data, std::string_view passphrase,
                                                          const PgpEncryptOptions& options) {
  if (passphrase.empty()) return std::unexpected(Error{0, "OpenPGP: the passphrase is empty"});
  if (passphrase.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{0, "OpenPGP: the passphrase contains a zero byte"});
  }
  if (data.size() > kPgpMaxOutputBytes) {
    return std::unexpected(Error{0, "OpenPGP: the data is larger than " + std::to_string(kPgpMaxOutputBytes) +
                                        " bytes"});
  }
  // The literal packet stores the name's length in one byte, hence 255; a zero byte would cut the
  // name short at c_str().
  if (options.file_name.find('\0') != std::string::npos || options.file_name.size() > 255) {
    return std::unexpected(Error{0, "OpenPGP: the literal file name is not usable"});
  }

  NullLog log;
  NELVO_TRY(ffi, make_context(log));

  rnp_input_t raw_input = nullptr;
  if (rnp_result_t rc = rnp_input_from_memory(&raw_input, reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size(), false);
      rc != RNP_SUCCESS) {
    return std::unexpected(pgp_error("cannot read the data", rc));
  }
  std::unique_ptr<rnp_input_st, InputDeleter> input(raw_input);
  rnp_output_t raw_output = nullptr;
  // 0 sets no cap here; the size check on `data` above bounds the output instead.
  if (rnp_result_t rc = rnp_output_to_memory(&raw_output, 0); rc != RNP_SUCCESS) {
    return std::unexpected(pgp_error("cannot make the output", rc));
  }
  std::unique_ptr<rnp_output_st, OutputDeleter> output(raw_output);
  rnp_op_encrypt_t raw_op = nullptr;
  if (rnp_result_t rc = rnp_op_encrypt_create(&raw_op, ffi.get(), input.get(), output.get()); rc != RNP_SUCCESS) {
    return std::unexpected(pgp_error("cannot start the encryption", rc));
  }
  std::unique_ptr<rnp_op_encrypt_st, EncryptDeleter> op(raw_op);

  // librnp takes the passphrase as a C string: a copy of ours, wiped at once.
  std::string secret(passphrase);
  // This AES256 enciphers the session key under the passphrase; the cipher for the data is set
  // separately below.
  rnp_result_t rc = rnp_op_encrypt_add_password(op.get(), secret.c_str(), "SHA256", options.s2k_iterations,
                                                "AES256");
  // Wiped before rc is tested, so the error return is covered too.
  explicit_bzero(secret.data(), secret.size());
  if (rc != RNP_SUCCESS) return std::unexpected(pgp_error("cannot set the passphrase", rc));
  // The chain stops at the first failing call, and rc keeps that call's result for the error text.
  // "None" turns AEAD off, which leaves the MDC form, and armour off gives a binary message.
  if ((rc = rnp_op_encrypt_set_cipher(op.get(), "AES256")) != RNP_SUCCESS ||
      (rc = rnp_op_encrypt_set_aead(op.get(), "None")) != RNP_SUCCESS ||
      (rc = rnp_op_encrypt_set_compression(op.get(), "ZLIB", kCompressionLevel)) != RNP_SUCCESS ||
      (rc = rnp_op_encrypt_set_armor(op.get(), false)) != RNP_SUCCESS ||
      (rc = rnp_op_encrypt_set_file_name(op.get(), options.file_name.c_str())) != RNP_SUCCESS ||
      (rc = rnp_op_encrypt_set_file_mtime(op.get(), options.time)) != RNP_SUCCESS) {
    return std::unexpected(pgp_error("cannot set up the encryption", rc));
  }
  if ((rc = rnp_op_encrypt_execute(op.get())) != RNP_SUCCESS) {
    return std::unexpected(pgp_error("cannot encrypt", rc));
  }
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  if ((rc = rnp_output_memory_get_buf(output.get(), &bytes, &length, false)) != RNP_SUCCESS) {
    return std::unexpected(pgp_error("no message", rc));
  }
  // Copied because `bytes` belongs to `output`, which is destroyed on return. This is cipher text,
  // so the buffer is not wiped.
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace nelvo::platform
