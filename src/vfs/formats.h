// The storage engine's process-wide class registries: the string formats
// (HEX, MIME64, UU, ...) and the ciphers, each found by its format or name.
//
// Stand-in until the storage engine lands: the registries hold the class
// descriptors that the unit initialization registers, nothing encodes yet.
// A class registered for a format that is already taken replaces the earlier
// one. The engine's module-unload hooks have no counterpart here: the program
// is one statically linked module, nothing unloads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nelvo::vfs {

// A registered class: its name and, for string formats, the format it serves.
struct TFormatClass {
  std::string ClassName;
  int Format = 0;
};

// The six string-format classes in registration order.
const std::vector<TFormatClass>& builtin_string_formats();

// Registers `cls`, replacing a class already registered for its format.
void RegisterStringFormat(const TFormatClass& cls);
// The class registered for `format`; nothing when none.
std::optional<TFormatClass> StringFormat(int format);
// Everything registered, in registration order (a replacement keeps its slot).
std::vector<TFormatClass> RegisteredStringFormats();

// Registers a cipher class under its class name.
void RegisterCipher(const std::string& class_name);
bool CipherRegistered(const std::string& class_name);

// Unit wqz.util.vfs: registers the six string formats; finalization frees the list.
void string_formats_unit_initialize();
void string_formats_unit_finalize();
// Unit wqz.vfs.crypto: registers TCipher_Rijndael; finalization frees the list.
void cipher_unit_initialize();
void cipher_unit_finalize();

}  // namespace nelvo::vfs
