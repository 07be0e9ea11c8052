// Text encodings of bytes and their registry (unit wqz.util.vfs), and the
// start-up and shutdown of the units wqz.util.vfs and wqz.vfs.crypto.
//
// A format is a class used only through its class operations; here one
// constant object per class stands for it and a pointer to that object is the
// class reference. Only base64 (TStringFormat_MIME64) converts; the other
// formats carry a name and an id and refuse every non-empty conversion.
//
// The registry holds at most one class per format id: a class registered for
// an id already taken replaces the earlier one in its slot. It is filled at
// start-up and read afterwards; the program is one statically linked module,
// so nothing ever unloads classes from it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nelvo::vfs {

class EStringFormat : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The copying base format, id 1.
class TStringFormat {
 public:
  virtual ~TStringFormat() = default;
  // A negative length means up to the first zero byte.
  virtual std::string TextToBytes(const char* text, std::int64_t length) const;
  virtual std::string BytesToText(const char* bytes, std::int64_t length) const;
  virtual std::string DisplayName() const;
  virtual int FormatId() const { return 1; }
  virtual bool Accepts(const char* input, std::int64_t length, bool to_bytes) const;
  virtual const char* ClassName() const { return "TStringFormat"; }
};

class TStringFormat_HEX : public TStringFormat {
 public:
  std::string TextToBytes(const char* text, std::int64_t length) const override;
  std::string BytesToText(const char* bytes, std::int64_t length) const override;
  std::string DisplayName() const override { return "Hexadecimal"; }
  int FormatId() const override { return 16; }
  bool Accepts(const char* input, std::int64_t length, bool to_bytes) const override;
  const char* ClassName() const override { return "TStringFormat_HEX"; }
  // The characters of the format; formats without one raise.
  virtual std::string_view Alphabet() const;
};

class TStringFormat_HEXL : public TStringFormat_HEX {
 public:
  std::string DisplayName() const override { return "Hexadecimal lowercase"; }
  int FormatId() const override { return 1016; }
  const char* ClassName() const override { return "TStringFormat_HEXL"; }
  std::string_view Alphabet() const override;
};

// RFC 4648 base64 without line breaks; decoding tolerates missing final "=".
class TStringFormat_MIME64 : public TStringFormat_HEX {
 public:
  std::string TextToBytes(const char* text, std::int64_t length) const override;
  std::string BytesToText(const char* bytes, std::int64_t length) const override;
  std::string DisplayName() const override { return "MIME Base 64"; }
  int FormatId() const override { return 4196; }
  const char* ClassName() const override { return "TStringFormat_MIME64"; }
  std::string_view Alphabet() const override;
};

class TStringFormat_UU : public TStringFormat {
 public:
  std::string TextToBytes(const char* text, std::int64_t length) const override;
  std::string BytesToText(const char* bytes, std::int64_t length) const override;
  std::string DisplayName() const override { return "UU Coding"; }
  int FormatId() const override { return 21845; }
  bool Accepts(const char* input, std::int64_t length, bool to_bytes) const override;
  const char* ClassName() const override { return "TStringFormat_UU"; }
  virtual std::string_view Alphabet() const;
};

class TStringFormat_XX : public TStringFormat_UU {
 public:
  std::string DisplayName() const override { return "XX Coding"; }
  int FormatId() const override { return 22616; }
  const char* ClassName() const override { return "TStringFormat_XX"; }
  std::string_view Alphabet() const override;
};

// The class objects (the class references).
extern const TStringFormat kStringFormat;
extern const TStringFormat_HEX kStringFormat_HEX;
extern const TStringFormat_HEXL kStringFormat_HEXL;
extern const TStringFormat_MIME64 kStringFormat_MIME64;
extern const TStringFormat_UU kStringFormat_UU;
extern const TStringFormat_XX kStringFormat_XX;

constexpr int DefaultFormatId = 4196;

// Registers every class present whose id is not -1, replacing a class
// registered for the same id in its slot.
void RegisterStringFormats(const std::vector<const TStringFormat*>& classes);
// -1 means DefaultFormatId; none when no class has the id.
const TStringFormat* FindStringFormat(int id);
// Everything registered, in registration order.
std::vector<const TStringFormat*> RegisteredStringFormats();

// Decode text / encode bytes in format `id` (a negative length means up to
// the first zero byte). Empty for absent input, id 0 or length 0. Raises
// EStringFormat for an unknown id or input the format does not accept.
std::string FormatTextToBytes(const char* text, std::int64_t length, int id);
std::string BytesToFormatText(const char* bytes, std::int64_t length, int id);

// Unit wqz.util.vfs: registers the six formats; shutdown frees the registry.
void string_formats_unit_initialize();
void string_formats_unit_finalize();
// Unit wqz.vfs.crypto: registers TCipher_Rijndael; shutdown frees the list.
void cipher_unit_initialize();
void cipher_unit_finalize();
// Whether the cipher registry has an entry for the class named `class_name`.
bool CipherRegistered(std::string_view class_name);

}  // namespace nelvo::vfs
