#include "vfs/formats.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace nelvo::vfs {

namespace {

std::mutex g_lock;
std::unique_ptr<std::vector<TFormatClass>> g_formats;
std::unique_ptr<std::vector<std::string>> g_ciphers;

}  // namespace

const std::vector<TFormatClass>& builtin_string_formats() {
  static const std::vector<TFormatClass> classes = {
      {"TStringFormat", 0},        {"TStringFormat_HEX", 1}, {"TStringFormat_HEXL", 2},
      {"TStringFormat_MIME64", 3}, {"TStringFormat_UU", 4},  {"TStringFormat_XX", 5},
  };
  return classes;
}

void RegisterStringFormat(const TFormatClass& cls) {
  std::lock_guard lock(g_lock);
  if (!g_formats) g_formats = std::make_unique<std::vector<TFormatClass>>();
  auto it = std::find_if(g_formats->begin(), g_formats->end(),
                         [&](const TFormatClass& c) { return c.Format == cls.Format; });
  if (it != g_formats->end()) *it = cls;
  else g_formats->push_back(cls);
}

std::optional<TFormatClass> StringFormat(int format) {
  std::lock_guard lock(g_lock);
  if (!g_formats) return std::nullopt;
  for (const auto& c : *g_formats) {
    if (c.Format == format) return c;
  }
  return std::nullopt;
}

std::vector<TFormatClass> RegisteredStringFormats() {
  std::lock_guard lock(g_lock);
  return g_formats ? *g_formats : std::vector<TFormatClass>{};
}

void RegisterCipher(const std::string& class_name) {
  std::lock_guard lock(g_lock);
  if (!g_ciphers) g_ciphers = std::make_unique<std::vector<std::string>>();
  if (std::find(g_ciphers->begin(), g_ciphers->end(), class_name) == g_ciphers->end()) {
    g_ciphers->push_back(class_name);
  }
}

bool CipherRegistered(const std::string& class_name) {
  std::lock_guard lock(g_lock);
  return g_ciphers &&
         std::find(g_ciphers->begin(), g_ciphers->end(), class_name) != g_ciphers->end();
}

void string_formats_unit_initialize() {
  for (const auto& c : builtin_string_formats()) RegisterStringFormat(c);
}

void string_formats_unit_finalize() {
  std::lock_guard lock(g_lock);
  g_formats.reset();
}

void cipher_unit_initialize() { RegisterCipher("TCipher_Rijndael"); }

void cipher_unit_finalize() {
  std::lock_guard lock(g_lock);
  g_ciphers.reset();
}

}  // namespace nelvo::vfs
