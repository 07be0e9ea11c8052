/*
 * Builds the message text of EVFSException. For CreateFmt, FormatArgs runs first and its finished
 * text goes to the blank-padding constructor, while the two-argument constructor takes ready text
 * as it is. Arguments are used up from left to right, and a mismatch gives a marked text instead
 * of a second exception, so the error code still reaches the caller.
 */
#include "sqlbase/excepts.h"

namespace nelvo::sql {

EVFSException::EVFSException(std::int32_t code, std::string_view text)
    : std::runtime_error(fmt::format("{}; UID error: {:05d}", text, code)), ErrorCode(code) {}

// The unnamed bool is not read; it only tells this overload from the public one. Code 999 ends the
// message as "  999" here and as "00999" there.
EVFSException::EVFSException(std::int32_t code, const std::string& text, bool)
    : std::runtime_error(fmt::format("{}; UID error: {:5d}", text, code)), ErrorCode(code) {}

// A small printf-style formatter that checks every argument against its
// directive instead of trusting the caller: a mismatch or a missing argument
// makes the whole text invalid rather than reading garbage.
std::string EVFSException::FormatArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  auto it = args.begin();
  // Each failure returns this at once, so the text already built in out is dropped and the raw
  // format is shown.
  auto invalid = [&] { return std::string(format) + " Arguments are invalid!"; };
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= format.size()) return invalid();
    if (format[i] == '%') {
      out.push_back('%');
      continue;
    }
    // Optional width and precision digits ("%5d", "%.5d").
    std::string spec;
    while (i < format.size() && (std::isdigit(static_cast<unsigned char>(format[i])) || format[i] == '.' ||
                                 format[i] == '-'))
      spec.push_back(format[i++]);
    if (i >= format.size()) return invalid();
    // The scan above leaves i on the directive letter; the loop's own ++i then steps past it.
    char d = format[i];
    if (it == args.end()) return invalid();
    const FmtArg& a = *it++;
    std::string width, prec;
    bool left = false;
    {
      std::size_t p = 0;
      if (p < spec.size() && spec[p] == '-') { left = true; ++p; }
      while (p < spec.size() && spec[p] != '.') width.push_back(spec[p++]);
      if (p < spec.size()) prec = spec.substr(p + 1);
    }
    std::string piece;
    switch (d) {
      case 'd':
      case 'u':
        if (a.kind != FmtArg::Int) return invalid();
        piece = std::to_string(d == 'u' ? static_cast<long long>(static_cast<unsigned long long>(a.i)) : a.i);
        if (!prec.empty()) {
          // The sign is set aside so that zeros go between it and the digits: -42 under %.5d
          // becomes -00042.
          bool neg = !piece.empty() && piece[0] == '-';
          std::string digits = neg ? piece.substr(1) : piece;
          std::size_t want = static_cast<std::size_t>(std::stoul(prec));
          if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
          piece = (neg ? "-" : "") + digits;
        }
        break;
      case 'x':
      case 'X':
        if (a.kind != FmtArg::Int) return invalid();
        piece = d == 'x' ? fmt::format("{:x}", static_cast<unsigned long long>(a.i)) : fmt::format("{:X}", static_cast<unsigned long long>(a.i));
        break;
      case 's':
        if (a.kind != FmtArg::Text) return invalid();
        piece = a.s;
        break;
      case 'f':
      case 'g':
        // Integers are accepted here too and widened to double; only text is refused.
        if (a.kind == FmtArg::Text) return invalid();
        piece = fmt::format("{}", a.kind == FmtArg::Float ? a.f : static_cast<double>(a.i));
        break;
      default:
        return invalid();
    }
    // Width is applied after precision and never shortens a piece: 42 under %8.5d becomes 00042
    // with three blanks in front.
    if (!width.empty()) {
      std::size_t w = static_cast<std::size_t>(std::stoul(width));
      if (piece.size() < w) {
        if (left) piece.append(w - piece.size(), ' ');
        else piece.insert(0, w - piece.size(), ' ');
      }
    }
    out += piece;
  }
  return out;  // extra arguments are ignored, as the printf family does
}

}  // namespace nelvo::sql
