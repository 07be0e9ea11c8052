// ti18n: the place reserved for translated message texts.
//
// In this program the catalogue stays empty: the process object makes its
// one instance with the catalogue name "en_US.msg" and the number 281 and
// frees it at the end; no file is read and every text the program shows is
// fixed where it is shown. ii18n is also the interface that every kit
// control declares, with operations that do nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace nelvo::core {

class ii18n {
 public:
  virtual ~ii18n() = default;
  virtual void language_changed(std::uint16_t lan_id) = 0;
  virtual std::uint32_t get_label() = 0;
  virtual void set_label(std::uint32_t new_label) = 0;
};

class ti18n : public ii18n {
 public:
  // The name is not kept and nothing is read.
  ti18n(const WideString& name, std::int32_t number);

  void language_changed(std::uint16_t lan_id) override;
  // No label is ever set: answers 0.
  std::uint32_t get_label() override;
  void set_label(std::uint32_t new_label) override;

  std::int32_t number() const { return m_number; }

 private:
  std::int32_t m_number;
  std::vector<WideString> m_messages;  // never filled
};

// The global instance, created by tprocess.startup and freed by shutdown.
extern ti18n* g_i18n;

}  // namespace nelvo::core
