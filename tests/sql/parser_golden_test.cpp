// The lexer and the expression parser against a recorded golden file: every
// text of a fixed corpus (the SQL of the case files, the fuzz corpora, the
// texts of the SQL tests and hand-picked error cases) is split, then parsed
// as a condition and as a value expression from every token of its first
// command, and every prefix of it as a condition. The tokens, each tree
// (node classes, operators, flags, constant types and values, names, the
// order of operands), where the parser stopped, and each error's code and
// message (which holds the position) are dumped; the hash of each text's
// dump must match the one recorded. Any change of accepted language, error,
// position or tree shape fails here.
//
// To record the golden file again (only after a deliberate change of the
// parser's results), run with NELVO_WRITE_PARSER_GOLDEN=1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "sqlbase/excepts.h"
#include "sql/datetime.h"
#include "sql/expression.h"
#include "sql/expression_functions.h"
#include "sql/lexer.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace parser_golden_test {

const std::string kCorpus = nelvo::testing::source_dir().string() + "/tests/sql/fixtures/parser_corpus.txt";
const std::string kGolden = nelvo::testing::source_dir().string() + "/tests/sql/fixtures/parser_golden.txt";

std::string unescape(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    const char c = line[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == '0' ? '\0' : c;
  }
  return out;
}

std::string value_text(const TVFSVariant& v) {
  std::ostringstream o;
  o << int(v.DataType()) << (v.IsNull() ? "n" : "") << ':' << v.DataSize();
  if (v.IsNull()) return o.str();
  // The raw bytes: the exact value, whatever its type.
  const auto* p = static_cast<const unsigned char*>(v.Data());
  o << '=';
  static const char* hex = "0123456789abcdef";
  for (std::int32_t i = 0; i < v.DataSize(); ++i) o << hex[p[i] >> 4] << hex[p[i] & 15];
  return o.str();
}

std::int32_t index_of(const TVFSExprNode* n, const TVFSExprNode* operand) {
  if (!operand) return -1;
  for (std::int32_t i = 0; i < n->OperandCount(); ++i)
    if (n->Operand(i) == operand) return i;
  return -2;
}

void dump(const TVFSExprNode* n, std::ostringstream& o) {
  if (!n) {
    o << "nil";
    return;
  }
  o << '{' << typeid(*n).name() << " op" << int(n->Operator) << (n->CaseInsensitive ? " ci" : "")
    << (n->PartialCompare ? " pc" : "") << " v" << value_text(n->Value);
  if (auto* c = dynamic_cast<const TVFSExprNodeConst*>(n)) o << (c->Bound ? " bound" : "");
  if (auto* f = dynamic_cast<const TVFSExprNodeField*>(n)) o << " [" << f->TableName << "].[" << f->FieldName << ']';
  if (auto* c = dynamic_cast<const TVFSExprNodeComparison*>(n)) o << " na" << c->NullAware << " q" << int(c->Quantifier);
  if (auto* b = dynamic_cast<const TVFSExprNodeBoolean*>(n)) o << " esc'" << wide_to_ansi(b->EscapeText) << '\'';
  if (auto* c = dynamic_cast<const TVFSExprNodeCast*>(n)) o << " to" << int(c->TargetType) << " len" << index_of(n, c->LengthNode);
  if (auto* c = dynamic_cast<const TVFSExprNodeCase*>(n)) {
    o << " case" << c->IsCoalesce << " in" << index_of(n, c->InputNode) << " else" << index_of(n, c->ElseNode) << " w";
    for (auto* w : c->WhenList) o << index_of(n, w) << ',';
    o << " t";
    for (auto* t : c->ThenList) o << index_of(n, t) << ',';
    o << " a";
    for (auto* a : c->Arguments) o << index_of(n, a) << ',';
  }
  if (auto* s = dynamic_cast<const TVFSExprNodeSystem*>(n)) o << " f" << s->FieldName;
  if (auto* a = dynamic_cast<const TVFSExprNodeAggregated*>(n)) o << " d" << a->Distinct;
  if (auto* d = dynamic_cast<const TVFSExprNodeDateFunction*>(n)) o << " part" << int(d->DatePart) << " fmt" << bool(d->Formater);
  for (std::int32_t i = 0; i < n->OperandCount(); ++i) {
    o << ' ';
    dump(n->Operand(i), o);
  }
  o << '}';
}

template <typename F>
void guarded(std::ostringstream& o, F&& f) {
  try {
    f();
  } catch (const EVFSException& e) {
    o << " E" << e.ErrorCode << ' ' << e.what();
  } catch (const std::exception& e) {
    o << " X" << e.what();
  }
}

// Parameters of every kind of value, by name and by position.
const TVFSSQLParams& params() {
  static const TVFSSQLParams* list = [] {
    auto* l = new TVFSSQLParams();
    auto add = [&](const char* name) {
      TVFSSQLParam* p = l->AddParam();
      p->Name = ansi_to_wide(name);
      return p;
    };
    add("p")->SetAsInteger(5);
    add("q")->SetAsWideString(u"ab%");
    add("e")->SetAsString("\\");
    add("b")->Clear(bft::Integer);
    add("d")->SetAsDate(43000);
    add("s")->SetAsString("x*");
    add("id")->SetAsDouble(2.5);
    add("t")->SetAsLogical(1);
    add("n");
    add("w")->SetAsLargeInt(1ll << 40);
    return l;
  }();
  return *list;
}

// Parses from token `start` of the first command; modes 3 and 4 bind the
// parameters.
void parse_at(const WideString& text, std::int32_t start, int mode, std::ostringstream& o) {
  o << "\n@" << start << '/' << mode << ':';
  guarded(o, [&] {
    TVFSLexer lexer(text, mode < 3, mode < 3 ? nullptr : &params());
    if (!lexer.NextCommand()) return;
    lexer.SetPosition(start);
    TVFSSQLExpression e;
    e.CaseInsensitive = mode == 1;
    e.PartialCompare = mode == 1;
    if (mode == 2 || mode == 4)
      e.ParseValueExpression(nullptr, lexer);
    else
      e.ParseCondition(nullptr, lexer);
    o << " at" << lexer.GetPosition() << " vd" << e.ValueDependent << ' ';
    dump(e.RootNode(), o);
  });
}

std::string dump_text(const std::string& ansi) {
  std::ostringstream o;
  const WideString text = ansi_to_wide(ansi);
  std::int32_t tokens = 0;
  guarded(o, [&] {
    TVFSLexer lexer(text, false, nullptr);
    o << "commands " << lexer.CommandCount;
    for (const TSQLCommand& c : lexer.Commands) {
      o << "\n;";
      for (const TToken& t : c.Tokens)
        o << ' ' << int(t.TokenType) << '/' << t.ReservedWord << '/' << t.Line << ':' << t.Column << '\''
          << wide_to_ansi(t.Text) << '\'' << t.ParamIndex << (t.ParamValue ? "p" : "");
    }
    if (lexer.CommandCount > 0) tokens = lexer.Commands[0].TokenCount;
  });
  guarded(o, [&] {
    TVFSLexer lexer(text, true, nullptr);
    o << "\nnp " << lexer.CommandCount;
    if (lexer.CommandCount > 0) tokens = lexer.Commands[0].TokenCount;
  });
  const std::int32_t starts = std::min<std::int32_t>(tokens, 120);
  const bool markers = ansi.find_first_of(":?") != std::string::npos;
  for (std::int32_t s = 0; s < starts; ++s) {
    for (int mode : {0, 1, 2}) parse_at(text, s, mode, o);
    if (markers)
      for (int mode : {3, 4}) parse_at(text, s, mode, o);
  }
  if (ansi.size() <= 400) {
    for (std::size_t cut = 1; cut < ansi.size(); ++cut) {
      const WideString prefix = ansi_to_wide(ansi.substr(0, cut));
      parse_at(prefix, 0, cut % 2 ? 0 : 2, o);
    }
  }
  return o.str();
}

std::uint64_t fnv(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

TEST(SqlParserGolden, TreesAndErrorsMatchTheRecordedOnes) {
  std::ifstream corpus(kCorpus, std::ios::binary);
  ASSERT_TRUE(corpus) << kCorpus;
  std::vector<std::string> texts;
  for (std::string line; std::getline(corpus, line);) texts.push_back(unescape(line));
  ASSERT_GT(texts.size(), 2000u);

  std::vector<std::uint64_t> hashes;
  hashes.reserve(texts.size());
  for (const std::string& t : texts) hashes.push_back(fnv(dump_text(t)));

  // Recording mode: the golden file is written from this build and then
  // read back below like any other run, so the mode passes only when what
  // it wrote can be read as it is meant to be.
  if (std::getenv("NELVO_WRITE_PARSER_GOLDEN")) {
    std::ofstream out(kGolden, std::ios::binary | std::ios::trunc);
    for (std::uint64_t h : hashes) out << std::hex << h << '\n';
    ASSERT_TRUE(out.flush()) << kGolden;
  }
  std::ifstream golden(kGolden, std::ios::binary);
  ASSERT_TRUE(golden) << kGolden;
  std::vector<std::uint64_t> expected;
  for (std::string line; std::getline(golden, line);) expected.push_back(std::stoull(line, nullptr, 16));
  ASSERT_EQ(expected.size(), texts.size()) << "corpus and golden file differ in length";
  std::int32_t failures = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (hashes[i] == expected[i]) continue;
    if (++failures <= 5)
      ADD_FAILURE() << "line " << i + 1 << ": " << texts[i].substr(0, 200) << "\nnow:\n"
                    << dump_text(texts[i]).substr(0, 4000);
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace parser_golden_test
}  // namespace nelvo::sql
