// The conversion profiles' INI files against hostile bytes: the text is
// parsed with the INI reader's limits, every profile class loads numbers 0
// to 3 from it and applies itself to fresh options (a value outside an
// enumeration may only raise EAVProfileError), and a custom profile's
// options survive a save and reload through the writer.
// Shared by the libFuzzer target and the corpus replay of the normal tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "media/profiles.h"

namespace nelvo::media::fuzz {

inline int profiles_input(const std::uint8_t* data, std::size_t size) {
  auto ini = TIniFile::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ini) return 0;
  for (int n = 0; n < 4; ++n) {
    std::unique_ptr<TAVProfile> profiles[] = {
        std::make_unique<TAVVcdProfile>(), std::make_unique<TAVDvProfile>(), std::make_unique<TAVX264Profile>(),
        std::make_unique<TAVCustomAudioProfile>(), std::make_unique<TAVCustomVideoProfile>()};
    for (auto& p : profiles) {
      p->LoadFromFile(*ini, n);
      TAVConvertOptions options;
      try {
        p->ApplyProfile(options);
      } catch (const EAVProfileError&) {
      }
      if (options.OutputOptions.size() > kMaxOptionLines + 8) __builtin_trap();
      // What was loaded writes and reads back the same.
      TIniFile out;
      p->SaveToFile(out, n);
      auto back = TIniFile::Parse(out.Text());
      if (!back) __builtin_trap();
      if (auto* custom = dynamic_cast<TAVCustomAudioProfile*>(p.get())) {
        TAVCustomVideoProfile again;
        again.LoadFromFile(*back, n);
        if (again.Options != custom->Options || again.Description != custom->Description) __builtin_trap();
      }
    }
  }
  return 0;
}

}  // namespace nelvo::media::fuzz
