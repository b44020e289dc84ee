/*
 * Reads the text of a MIL program into a Program in one forward pass, by recursive descent and
 * with no separate syntax tree. Lexer cuts tokens on demand, and Parser keeps two of them, the
 * current one and the next, which is enough to choose a branch. Parse methods that consume tokens
 * start on the first token of their construct and stop just past its last. Names go into a table
 * per function as they are read, so a use has to follow its definition. The first mismatch throws
 * a BundleError with file name, line and column, so a caller gets a whole Program or none.
 */
#include "Sonmark/Platform/CoreML/MILTextReader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "Sonmark/Platform/CoreML/BundleError.h"

namespace sonmark::coreml {

namespace {

// Tokens

enum class TokenKind { identifier, integer, number, string, punctuation, arrow, end, invalid };

// The text is a view into the source, so a token is usable only while that source lives. An
// invalid token is handed to the parser like any other and becomes an error only when it is the
// current one; since the lexer runs one token ahead, a mistake before it is still reported first.
struct Token {
  TokenKind kind = TokenKind::end;
  std::string_view text;  // as written; strings keep their quotes and escapes
  SourceLocation location;
  // Invalid tokens the lexer could name: what it expected and found, and where.
  std::string problem;
  SourceLocation problemLocation;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that passed isHexDigit. Setting bit 0x20 folds upper case to lower, so 'B'
// becomes 'b' and gives 1 + 10 = 11.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Fixed ranges do not depend on the locale, and bytes of 0x80 and above match none of them,
// whether char is signed or not. Parsing and isMILIdentifier share this rule, so a change here
// moves both.
bool isIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@'; }

bool isIdentifierCharacter(char c) { return isIdentifierStart(c) || isDigit(c); }

// Text as an error shows it: quoted, bytes outside printable ASCII as \xHH, long text cut short.
std::string quoted(std::string_view text) {
  // Counts source bytes, not shown characters: 80 unprintable bytes come out as 320 characters,
  // and a cut may fall inside a UTF-8 character, which is harmless as its bytes are escaped
  // anyway.
  constexpr std::size_t kShown = 80;
  std::string shown = "'";
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      // High four bits first, then the low four: a tab, 0x09, is shown as \x09.
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    }
  }
  if (text.size() > kShown) shown += "...";
  return shown + "'";
}

// Splits the text into tokens one at a time, counting lines and columns (in characters, so a
// column in an error is where an editor shows it).
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The first character, with a little peeking, picks the kind of token. At the end of the text it
  // returns an empty end token, and does so again on further calls, so the parser can keep looking
  // ahead. Errors are not thrown here but carried in the token.
  Token next() {
    skipSpace();
    Token token;
    // Taken after the spaces are skipped and before anything is consumed, so it is the place of
    // the token's first character.
    token.location = here();
    if (position_ >= text_.size()) return token;
    const std::size_t start = position_;
    const char c = text_[position_];
    if (isIdentifierStart(c)) {
      while (position_ < text_.size() && isIdentifierCharacter(text_[position_])) advance();
      token.kind = TokenKind::identifier;
    } else if (isDigit(c) || (c == '-' && isDigit(peek(1)))) {
      // A minus belongs to the number only when a digit follows directly. That leaves "->" and
      // "-inf" to the branches below, and a lone '-' to the invalid case.
      number(token);
    } else if (c == '-' && peek(1) == '>') {
      advance(2);
      token.kind = TokenKind::arrow;
    } else if (c == '-' && (followsWord(1, "inf") || followsWord(1, "nan"))) {
      // Four characters: the minus and the three letters. Without a sign, inf and nan come out as
      // identifiers, so floatingPoint() has to accept both kinds of token.
      advance(4);
      token.kind = TokenKind::number;
    } else if (c == '"') {
      string(token);
    } else if (std::string_view("()[]{}<>,=;?").find(c) != std::string_view::npos) {
      advance();
      token.kind = TokenKind::punctuation;
    } else {
      // One character, all of its UTF-8 bytes, for the error that follows.
      advance();
      // Four bytes is the longest UTF-8 sequence; the bound keeps a long run of stray continuation
      // bytes from becoming a single token.
      while (position_ < text_.size() && (static_cast<unsigned char>(text_[position_]) & 0xC0) == 0x80 &&
             position_ - start < 4) {
        advance();
      }
      token.kind = TokenKind::invalid;
    }
    token.text = text_.substr(start, position_ - start);
    return token;
  }

 private:
  SourceLocation here() const { return {line_, column_}; }

  // Gives '\0' past the end, which is no digit, letter or punctuation, so callers can test
  // characters ahead without checking bounds first.
  char peek(std::size_t ahead) const {
    return position_ + ahead < text_.size() ? text_[position_ + ahead] : '\0';
  }

  // The word must also end there: "-inf" matches, "-info" does not, because 'o' would continue an
  // identifier.
  bool followsWord(std::size_t ahead, std::string_view word) const {
    return text_.substr(position_ + ahead, word.size()) == word &&
           !isIdentifierCharacter(peek(ahead + word.size()));
  }

  // The one place that moves position_, so that line_ and column_ stay in step with it. UTF-8
  // continuation bytes (10xxxxxx) add no column: "é" is the two bytes C3 A9 and moves the column
  // by one. It stops quietly at the end of the text.
  void advance(std::size_t count = 1) {
    for (std::size_t i = 0; i < count && position_ < text_.size(); ++i) {
      const char c = text_[position_++];
      // Counts stop at their largest value rather than overflow in texts of billions of lines.
      if (c == '\n') {
        if (line_ < std::numeric_limits<int>::max()) ++line_;
        column_ = 1;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && column_ < std::numeric_limits<int>::max()) {
        ++column_;
      }
    }
  }

  void skipSpace() {
    while (position_ < text_.size()) {
      const char c = text_[position_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      advance();
    }
  }

  // Accepts zero digits as well; where at least one is needed, number() checks that itself.
  void digits(bool hex) {
    while (position_ < text_.size() && (hex ? isHexDigit(text_[position_]) : isDigit(text_[position_]))) advance();
  }

  // -?digits[.digits][e[+-]digits], or a C99 hex float -?0xH[.H]p[+-]digits.
  void number(Token& token) {
    // Called only on a digit or on a minus directly before one, so the character after the
    // optional minus exists. The token stays an integer until a dot, an exponent or a 0x prefix
    // makes it a number: "12" is an integer, "12.0" and "12e0" are not, and integer elements and
    // dimensions accept only the first form.
    const std::size_t start = position_;
    if (text_[position_] == '-') advance();
    token.kind = TokenKind::integer;
    bool malformed = false;
    if (text_[position_] == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      advance(2);
      const std::size_t mantissa = position_;
      digits(true);
      if (peek(0) == '.') {
        advance();
        digits(true);
      }
      // The mantissa needs a digit on one side of the dot: "0x1.p0" and "0x.8p0" pass, while
      // "0xp0" and "0x.p0" do not.
      malformed = position_ == mantissa || (position_ == mantissa + 1 && text_[mantissa] == '.');
      if (!malformed && (peek(0) == 'p' || peek(0) == 'P')) {
        advance();
        if (peek(0) == '+' || peek(0) == '-') advance();
        malformed = !isDigit(peek(0));
        digits(false);
      } else {
        // Hex is read only as a float, so the exponent is required: 0x1.8p3 is 1.5 * 8 = 12, but
        // 0x10 is refused rather than taken for 16.
        malformed = true;
      }
      token.kind = TokenKind::number;
    } else {
      digits(false);
      if (peek(0) == '.') {
        advance();
        digits(false);
        token.kind = TokenKind::number;
      }
      if (peek(0) == 'e' || peek(0) == 'E') {
        advance();
        if (peek(0) == '+' || peek(0) == '-') advance();
        malformed = !isDigit(peek(0));
        digits(false);
        token.kind = TokenKind::number;
      }
    }
    // A number must not run into a word or a second dot. Without this, "12abc" would be read as
    // the integer 12 followed by a name, and "1.2.3" as two tokens.
    if (isIdentifierCharacter(peek(0)) || peek(0) == '.') malformed = true;
    if (malformed) {
      // Takes the rest of the malformed text too, signs included, so that the error quotes "1e-x"
      // whole rather than its first few characters.
      while (position_ < text_.size() && (isIdentifierCharacter(text_[position_]) || text_[position_] == '.' ||
                                          text_[position_] == '+' || text_[position_] == '-')) {
        advance();
      }
      token.kind = TokenKind::invalid;
      token.problem = "expected a number, found " + quoted(text_.substr(start, position_ - start));
      token.problemLocation = token.location;
    }
  }

  // "…" with \n \t \r \" \' \\ and \xHH; a string ends on its own line.
  void string(Token& token) {
    // Only finds the end of the string and checks its escapes; the token keeps the text as written
    // and decodeString() turns it into its value later.
    advance();
    token.kind = TokenKind::string;
    while (true) {
      // Covers both the end of the text and a line break, so a missing quote is reported on its
      // own line and does not swallow the lines below.
      if (position_ >= text_.size() || text_[position_] == '\n' || text_[position_] == '\r') {
        token.kind = TokenKind::invalid;
        token.problemLocation = here();
        token.problem = std::string("expected '\"' to end the string, found ") +
                        (position_ >= text_.size() ? "the end of the text" : "the end of the line");
        return;
      }
      const char c = text_[position_];
      if (c == '"') {
        advance();
        return;
      }
      if (c == '\\') {
        // The error points at the backslash, not at the start of the string.
        const SourceLocation escape = here();
        const char kind = peek(1);
        const bool hex = kind == 'x' && isHexDigit(peek(2)) && isHexDigit(peek(3));
        if (!hex && std::string_view("ntr\"'\\").find(kind) == std::string_view::npos) {
          // How much to quote: the backslash and one character for an unknown escape, such as \q.
          // For \x it goes up to the first character that is not a hex digit: \xg1 is shown as
          // \xg, and \x4g in full.
          const std::size_t shown = kind != 'x' ? 2 : isHexDigit(peek(2)) ? 4 : 3;
          token.kind = TokenKind::invalid;
          token.problemLocation = escape;
          token.problem = "expected an escape (\\n, \\t, \\r, \\\", \\', \\\\ or \\xHH), found " +
                          quoted(text_.substr(position_, shown));
          // Skip to the end of the string so the token is whole.
          while (position_ < text_.size() && text_[position_] != '"' && text_[position_] != '\n') advance();
          if (position_ < text_.size() && text_[position_] == '"') advance();
          return;
        }
        // The escape is skipped as a unit, so an escaped quote does not end the string and in
        // "\\\\" the second backslash does not start a new escape.
        advance(hex ? 4 : 2);
        continue;
      }
      advance();
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
  int line_ = 1;
  int column_ = 1;
};

// Takes a whole string token that the lexer accepted, quotes included. It does no checks of its
// own: it relies on each backslash being followed by a known escape and each \x by two hex digits.
std::string decodeString(std::string_view token) {
  std::string text;
  text.reserve(token.size());
  // Runs from 1 to the last but one character, which leaves out the quotes; for the token "" the
  // loop does not run and the result is empty.
  for (std::size_t i = 1; i + 1 < token.size(); ++i) {
    if (token[i] != '\\') {
      text += token[i];
      continue;
    }
    const char kind = token[++i];
    switch (kind) {
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case 'x':
        // \x41 gives 4 * 16 + 1 = 65, the letter A. Values from 0x80 up are added as a single raw
        // byte, so a UTF-8 character takes one escape per byte.
        text += static_cast<char>(hexValue(token[i + 1]) * 16 + hexValue(token[i + 2]));
        i += 2;
        break;
      // The escaped quotes and the backslash stand for themselves.
      default: text += kind; break;
    }
  }
  return text;
}

// Parsing

enum class Values { tensors, any };

// What an error says was expected: text, or a function that makes it only when the error happens
// (some name a type, and making them for every element would cost more than reading the text).
template <class What>
std::string whatText(const What& what) {
  // Call sites pass plain text or a lambda; the lambda runs only here, on the way to a throw.
  if constexpr (std::is_invocable_v<const What&>) {
    return what();
  } else {
    return std::string(what);
  }
}

// Types and dimensions in a type: what values copy.
int64_t typeSize(const ValueType& type) {
  // One for the type itself, one per dimension, and the same for each type inside: tuple<fp32,
  // tensor<int32, [2, 3]>> counts 1 + 1 + 3 = 5. The declared length of a list adds nothing.
  int64_t size = 1 + static_cast<int64_t>(type.shape.size());
  for (const auto& element : type.elements) size += typeSize(element);
  return size;
}

// Names in the tables below, like the text of tokens, are views into the source, so the text
// passed in must outlive the parser. One parser reads one program: the lexer does not go back.
class Parser {
 public:
  // The budget in charge() grows with the text: 1000 bytes allow values whose types add up to a
  // size of 2000. The body fills both tokens, so the parse methods can count on current_ and next_
  // from the start.
  Parser(std::string_view text, std::string_view fileName)
      : lexer_(text), fileName_(fileName), typeBudget_(2 * static_cast<int64_t>(text.size())) {
    current_ = lexer_.next();
    next_ = lexer_.next();
  }

  Program program() {
    Program program;
    if (!isIdentifier("program")) expected("'program' at the start of the text");
    advance();
    expectPunctuation('(', "'(' after 'program'");
    program.version = version(program.source);
    expectPunctuation(')', "')' after the program's version");
    if (isPunctuation('[')) program.attributes = attributes(Values::any);
    expectPunctuation('{', "'{' before the program's functions");
    // Separate from scope_, which is replaced for each function, so a value may share its name
    // with a function but two functions may not share one.
    std::unordered_map<std::string_view, SourceLocation> functionNames;
    while (isIdentifier("func")) program.functions.push_back(function(functionNames));
    if (!isPunctuation('}')) expected("'func' or '}'");
    advance();
    if (current_.kind != TokenKind::end) expected("the end of the text after the program");
    return program;
  }

 private:
  // One more level of types or values, refused past kMaximumNesting.
  class Nested {
   public:
    // Held on the stack for as long as one level is being read, which bounds the recursion and so
    // the call stack, however deep the text nests. Types, literals, payloads and inner rows share
    // the count: a rank 3 tensor value reaches 4, from literal(), payload() and two inner rows()
    // calls, if nothing encloses it.
    explicit Nested(Parser& parser) : parser_(parser) {
      if (++parser_.depth_ > kMaximumNesting) {
        parser_.fail(parser_.current_.location,
                     "expected at most " + std::to_string(kMaximumNesting) + " levels of nesting, found more");
      }
    }
    ~Nested() { --parser_.depth_; }
    // A copy would lower the depth twice for one level.
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Parser& parser_;
  };

  // Errors

  [[noreturn]] void fail(SourceLocation location, const std::string& message) const {
    // This is the single exit for errors, and gives messages the form name:line:column: message.
    throw BundleError(std::string(fileName_) + ":" + place(location) + ": " + message);
  }

  template <class What>
  [[noreturn]] void expected(const What& what) const {
    // A problem the lexer has described is more exact than the parser's expectation, so it wins.
    // An invalid token matches none of the kinds the parse methods ask for, which is how it ends
    // up here.
    if (!current_.problem.empty()) fail(current_.problemLocation, current_.problem);
    std::string message = "expected " + whatText(what) + ", found " + found(current_);
    // A '{' has no place in a statement, so inside a body it most likely opens a block; the hint
    // is added only there because elsewhere a brace can simply be misplaced.
    if (inBody_ && isPunctuation('{')) message += ": nested blocks are not supported";
    fail(current_.location, message);
  }

  static std::string found(const Token& token) {
    return token.kind == TokenKind::end ? "the end of the text" : quoted(token.text);
  }

  static std::string place(SourceLocation location) {
    return std::to_string(location.line) + ":" + std::to_string(location.column);
  }

  // Tokens

  void advance() {
    // After the last token both hold the end token, so advancing further is harmless.
    current_ = std::move(next_);
    next_ = lexer_.next();
  }

  static bool isPunctuation(const Token& token, char c) {
    // Reading text[0] is fine because a punctuation token has exactly one character; the kind is
    // tested first since an end token has none.
    return token.kind == TokenKind::punctuation && token.text[0] == c;
  }

  bool isPunctuation(char c) const { return isPunctuation(current_, c); }

  bool isIdentifier(std::string_view text) const {
    return current_.kind == TokenKind::identifier && current_.text == text;
  }

  bool accept(char c) {
    if (!isPunctuation(c)) return false;
    advance();
    return true;
  }

  template <class What>
  void expectPunctuation(char c, const What& what) {
    if (!accept(c)) expected(what);
  }

  template <class What>
  Token identifier(const What& what) {
    if (current_.kind != TokenKind::identifier) expected(what);
    // Copied before advance() overwrites current_, so callers keep both the name and its location
    // for errors they raise later.
    Token token = current_;
    advance();
    return token;
  }

  // After an element of a list: true for ',' (another follows), false for the closing `close`.
  template <class What>
  bool separator(char close, const What& what) {
    // The loops around this are do-while, so after a comma another element is required and a
    // trailing comma is an error.
    if (accept(',')) return true;
    expectPunctuation(close, what);
    return false;
  }

  // Program and functions

  std::string version(Program::Source& source) {
    // The lexer gives the kind number only if there is more than digits, so "1" is refused here
    // and "1.0" goes on to dialectOfVersion(), which also turns down "1e0" and "-1.0".
    const auto dialect = current_.kind == TokenKind::number ? dialectOfVersion(current_.text) : std::nullopt;
    if (!dialect) expected("a program version such as 1.0 or 1.3");
    source = *dialect;
    const std::string text(current_.text);
    advance();
    return text;
  }

  // Expects the current token to be '[', which the callers have tested. The list cannot be empty,
  // as a name is read before any ']' is looked for. The order of the text is kept, with a set
  // beside it to find duplicates.
  std::vector<std::pair<std::string, Value>> attributes(Values values) {
    std::vector<std::pair<std::string, Value>> attributes;
    std::unordered_set<std::string_view> names;
    advance();
    do {
      const Token name = identifier("an attribute name");
      if (!names.insert(name.text).second) {
        fail(name.location, "expected each attribute once, found " + quoted(name.text) + " again");
      }
      expectPunctuation('=', [&] { return "'=' after the attribute " + std::string(name.text); });
      attributes.emplace_back(std::string(name.text), literal(values));
    } while (separator(']', "',' or ']' after an attribute"));
    return attributes;
  }

  Function function(std::unordered_map<std::string_view, SourceLocation>& functionNames) {
    advance();
    Function function;
    const Token name = identifier("a function name after 'func'");
    define(functionNames, name, "function name");
    function.name = name.text;
    // Makes a message maker: the outer call fixes the wording, the inner one adds the name if the
    // error happens. It refers to the local function, so it must not be kept beyond this method.
    const auto ofFunction = [&](const char* what) { return [what, &function] { return what + function.name; }; };
    expectPunctuation('<', ofFunction("'<' before the opset of "));
    const auto opset = current_.kind == TokenKind::identifier ? opsetFromName(current_.text) : std::nullopt;
    if (!opset) expected("an opset (ios15, ios16, ios17, ios18 or ios26)");
    function.opset = *opset;
    advance();
    expectPunctuation('>', ofFunction("'>' after the opset of "));

    // A fresh table: clearing keeps the buckets of the largest function for every later one.
    scope_ = decltype(scope_)();
    expectPunctuation('(', ofFunction("'(' before the inputs of "));
    if (!accept(')')) {
      do {
        // Kept because parseType() moves past it, and an unsuitable type should be reported where
        // it starts.
        const Token typeToken = current_;
        ValueType type = parseType();
        if (type.kind != ValueType::Kind::tensor && type.kind != ValueType::Kind::state) {
          fail(typeToken.location,
               "expected a tensor or state type for an input, found " + quoted(typeDescription(type)));
        }
        const Token input = identifier("an input name after its type");
        define(scope_, input, "name");
        function.inputs.push_back({std::string(input.text), std::move(type)});
      } while (separator(')', ofFunction("',' or ')' after an input of ")));
    }
    if (isPunctuation('[')) function.attributes = attributes(Values::any);
    expectPunctuation('{', ofFunction("'{' before the body of "));
    // Set only between the braces of the body, and read only by expected(). Errors throw out of
    // the whole parse, so it need not be reset on that path.
    inBody_ = true;
    while (!accept('}')) {
      if (current_.kind == TokenKind::end) expected("a statement or '}'");
      // Tested before the next statement is read, so exactly kMaximumOperations are accepted and
      // the error points at the first one beyond them.
      if (function.operations.size() == kMaximumOperations) {
        fail(current_.location, "expected at most " + std::to_string(kMaximumOperations) + " operations in " +
                                    function.name + ", found more");
      }
      function.operations.push_back(statement());
    }
    inBody_ = false;
    if (current_.kind != TokenKind::arrow) expected(ofFunction("'->' after the body of "));
    advance();
    expectPunctuation('(', ofFunction("'(' before the outputs of "));
    if (!accept(')')) {
      std::unordered_set<std::string_view> outputs;
      do {
        const Token output = identifier("an output name");
        // scope_ holds inputs as well as results of statements, so a function may return an input
        // unchanged.
        if (scope_.find(output.text) == scope_.end()) {
          fail(output.location, "expected a name defined in " + function.name + ", found " + quoted(output.text));
        }
        if (!outputs.insert(output.text).second) {
          fail(output.location, "expected each output once, found " + quoted(output.text) + " again");
        }
        function.outputs.emplace_back(output.text);
      } while (separator(')', ofFunction("',' or ')' after an output of ")));
    }
    expectPunctuation(';', ofFunction("';' after the outputs of "));
    return function;
  }

  void define(std::unordered_map<std::string_view, SourceLocation>& names, const Token& name,
              std::string_view what) const {
    // emplace leaves an existing entry alone, so entry->second is the place of the first
    // definition, which the message names.
    const auto [entry, added] = names.emplace(name.text, name.location);
    if (!added) {
      fail(name.location, "expected a new " + std::string(what) + ", found " + quoted(name.text) +
                              ", already defined at " + place(entry->second));
    }
  }

  // Statements

  Operation statement() {
    Operation operation;
    operation.location = current_.location;
    // Without outputs a statement starts with the operation: "write_state(…)".
    if (current_.kind != TokenKind::identifier) expected("a statement or '}'");
    std::vector<Token> outputNames;
    // This is what next_ is for: in "write_state(" the parenthesis follows at once, while an
    // output type is followed by '<' or by a name. Both cases begin with an identifier, so the
    // current token alone cannot tell them apart.
    if (!isPunctuation(next_, '(')) {
      std::unordered_set<std::string_view> names;
      do {
        const Token typeToken = current_;
        ValueType type = parseType();
        if (!type.isTensor()) {
          fail(typeToken.location, "expected a tensor type for an output, found " + quoted(typeDescription(type)));
        }
        const Token name = identifier("an output name after its type");
        // Outputs are checked in two steps, against earlier names here and against this
        // statement's own names below, because they enter scope_ only once the statement is
        // complete.
        if (const auto defined = scope_.find(name.text); defined != scope_.end()) {
          fail(name.location,
               "expected a new name, found " + quoted(name.text) + ", already defined at " + place(defined->second));
        }
        if (!names.insert(name.text).second) {
          fail(name.location, "expected a new name, found " + quoted(name.text) + " twice in one statement");
        }
        // The token is kept beside the output itself, since its location is needed when the name
        // is added to scope_ at the end.
        outputNames.push_back(name);
        operation.outputs.push_back({std::string(name.text), std::move(type)});
      } while (separator('=', "',' or '=' after an output"));
    }
    const Token op = identifier("an operation name");
    operation.type = op.text;
    // Refused by name, so the message points at the operation rather than at a brace further on.
    if (operation.type == "cond" || operation.type == "while_loop") {
      fail(op.location, "expected an operation without nested blocks, found " + quoted(op.text));
    }
    expectPunctuation('(', [&] { return "'(' after " + operation.type; });
    if (!accept(')')) {
      std::unordered_set<std::string_view> names;
      do {
        const Token input = identifier([&] { return "an input name of " + operation.type; });
        if (!names.insert(input.text).second) {
          fail(input.location, "expected each input once, found " + quoted(input.text) + " again");
        }
        expectPunctuation('=', [&] { return "'=' after the input " + std::string(input.text); });
        // Both forms end up as a list: x = a gives one argument, x = (a, b) gives two. With a
        // parenthesis at least one argument is needed, so x = () is an error.
        std::vector<Argument> arguments;
        if (accept('(')) {
          do {
            arguments.push_back(argument());
          } while (separator(')', [&] { return "',' or ')' in the values of " + std::string(input.text); }));
        } else {
          arguments.push_back(argument());
        }
        operation.inputs.emplace_back(std::string(input.text), std::move(arguments));
      } while (separator(')', [&] {
        return "',' or ')' after the input " + operation.inputs.back().first + " of " + operation.type;
      }));
    }
    if (isPunctuation('[')) operation.attributes = attributes(Values::tensors);
    expectPunctuation(';', "';' after the statement");
    // Defined only now: a statement cannot read its own outputs.
    for (const Token& name : outputNames) scope_.emplace(name.text, name.location);
    return operation;
  }

  // A name defined before, or a typed value.
  Argument argument() {
    Argument argument;
    if (current_.kind != TokenKind::identifier) expected("a name or a typed value");
    // A typed value has '(' or '<' after its first word, as in fp32(1.0) or tensor<fp32, [2]>([1,
    // 2]). Any other identifier is a name, even if it is spelled like a type.
    if (!isPunctuation(next_, '(') && !isPunctuation(next_, '<')) {
      if (scope_.find(current_.text) == scope_.end()) {
        fail(current_.location, "expected a name defined before this statement, found " + quoted(current_.text));
      }
      argument.name = current_.text;
      advance();
      return argument;
    }
    argument.value = literal(Values::tensors);
    return argument;
  }

  // Types

  ValueType parseType() {
    // A type inside another comes back through here and adds a level, so list<list<fp32, 2>, 3>
    // uses three while the inner fp32 is read.
    const Nested nested(*this);
    const Token start = identifier("a type");
    const std::string_view keyword = start.text;
    if (keyword == "tensor") {
      expectPunctuation('<', "'<' after 'tensor'");
      const auto dataType = current_.kind == TokenKind::identifier ? dataTypeFromName(current_.text) : std::nullopt;
      if (!dataType) expected("an element type");
      advance();
      expectPunctuation(',', "',' after the element type");
      expectPunctuation('[', "'[' before the dimensions");
      std::vector<Dimension> shape;
      if (!accept(']')) {
        do {
          shape.push_back(dimension());
        } while (separator(']', "',' or ']' after a dimension"));
      }
      expectPunctuation('>', "'>' after the dimensions");
      ValueType type = ValueType::tensor(*dataType, std::move(shape));
      std::vector<int64_t> sizes;
      for (const auto& dimension : type.shape) {
        // Sizes given as '?' or a symbol are left out, so the limit on elements is tested on the
        // known ones alone.
        if (dimension.size) sizes.push_back(*dimension.size);
      }
      if (!elementCount(sizes)) {
        fail(start.location, "expected at most " + std::to_string(kMaximumTensorElements) + " elements, found " +
                                 quoted(typeDescription(type)));
      }
      return type;
    }
    if (keyword == "state") {
      expectPunctuation('<', "'<' after 'state'");
      const Token inner = current_;
      ValueType wrapped = parseType();
      if (!wrapped.isTensor()) {
        fail(inner.location, "expected a tensor type in a state, found " + quoted(typeDescription(wrapped)));
      }
      expectPunctuation('>', "'>' after the type of the state");
      return ValueType::state(std::move(wrapped));
    }
    if (keyword == "list" || keyword == "tuple" || keyword == "dict") {
      expectPunctuation('<', [&] { return "'<' after '" + std::string(keyword) + "'"; });
      ValueType type;
      if (keyword == "list") {
        type.kind = ValueType::Kind::list;
        type.elements.push_back(parseType());
        expectPunctuation(',', "',' before the length of the list");
        type.length = dimension();
      } else if (keyword == "tuple") {
        type.kind = ValueType::Kind::tuple;
        // A tuple needs at least one member, since a type is read before the first comma or '>' is
        // considered.
        do {
          type.elements.push_back(parseType());
        } while (accept(','));
      } else {
        type.kind = ValueType::Kind::dictionary;
        type.elements.push_back(parseType());
        expectPunctuation(',', "',' after the key type");
        type.elements.push_back(parseType());
      }
      expectPunctuation('>', [&] { return "'>' after the " + std::string(keyword) + " type"; });
      return type;
    }
    // A bare element type such as fp32 stands for a scalar, which the rest of the parser treats as
    // a tensor of rank 0.
    const auto scalar = dataTypeFromName(keyword);
    if (!scalar) fail(start.location, "expected a type, found " + quoted(keyword));
    return ValueType::scalar(*scalar);
  }

  Dimension dimension() {
    if (accept('?')) return Dimension::unknown();
    // The kind has just been tested, so identifier() cannot fail here and its empty message goes
    // unused; it is called to take the name and move on.
    if (current_.kind == TokenKind::identifier) return Dimension::unknown(std::string(identifier("").text));
    int64_t size = 0;
    const std::string_view text = current_.text;
    // The tests depend on their order: text is known to have a first character only once the kind
    // is integer. from_chars then reports sizes beyond the range of int64, so these give the same
    // error as a wrong token.
    if (current_.kind != TokenKind::integer || text[0] == '-' ||
        std::from_chars(text.data(), text.data() + text.size(), size).ec != std::errc()) {
      expected("a dimension (a size, '?' or a symbol)");
    }
    advance();
    return Dimension::fixed(size);
  }

  // Values

  // type "(" payload ")": how a value is written outside the payload of another.
  Value literal(Values values) {
    const Nested nested(*this);
    const Token typeToken = current_;
    ValueType type = parseType();
    // A state has no written value in either mode. Function bodies allow only tensors, scalars
    // among them, while attributes of programs and functions also take lists, tuples and
    // dictionaries.
    if (type.kind == ValueType::Kind::state || (values == Values::tensors && !type.isTensor())) {
      fail(typeToken.location,
           std::string(values == Values::tensors ? "expected a tensor type in a function body"
                                                 : "expected the type of a value") +
               ", found " + quoted(typeDescription(type)));
    }
    expectPunctuation('(', [&] { return "'(' before the value of " + typeDescription(type); });
    // BLOBFILE has meaning only where a tensor is expected, and only directly in a literal;
    // payload() does not look for it, so the members of a list or tuple have to be written out.
    Value value = type.isTensor() && isIdentifier("BLOBFILE") ? blob(std::move(type)) : payload(type);
    expectPunctuation(')', "')' after the value");
    return value;
  }

  // A value's type is a copy of the declared one: a list of many values of a large type would
  // make far more of them than the text holds.
  void charge(const ValueType& type) {
    // A tensor type of rank 2 costs 3 for each value that carries it, however many elements the
    // value has. The budget covers the whole text and is not given back.
    typeBudget_ -= typeSize(type);
    if (typeBudget_ < 0) fail(current_.location, "expected values of a size in proportion to the text, found more");
  }

  Value payload(const ValueType& type) {
    const Nested nested(*this);
    Value value;
    // The value gets its own copy, so nestedList() can replace unknown sizes in it while the
    // declared type stays as it was for the next element.
    value.type = type;
    charge(value.type);
    const auto ofType = [&](const char* what) { return [what, &type] { return what + typeDescription(type); }; };
    switch (type.kind) {
      case ValueType::Kind::tensor:
        if (type.shape.empty()) {
          scalar(type.dataType, value.tensor);
        } else {
          nestedList(value);
        }
        break;
      case ValueType::Kind::tuple:
        value.kind = Value::Kind::tuple;
        expectPunctuation('(', ofType("'(' before the members of "));
        // The type sets the number of members: too few fail on the missing ',', too many on the
        // missing ')'.
        for (std::size_t i = 0; i < type.elements.size(); ++i) {
          if (i > 0) expectPunctuation(',', ofType("',' before the next member of "));
          value.elements.push_back(payload(type.elements[i]));
        }
        expectPunctuation(')', ofType("')' after the members of "));
        break;
      case ValueType::Kind::list: {
        value.kind = Value::Kind::list;
        // A wrong count is known only after the closing bracket, but is reported at the opening
        // one. Lists of unknown length take any count, zero included.
        const Token open = current_;
        expectPunctuation('[', ofType("'[' before the elements of "));
        if (!accept(']')) {
          do {
            value.elements.push_back(payload(type.elements[0]));
          } while (separator(']', ofType("',' or ']' after an element of ")));
        }
        if (type.length.size && static_cast<std::size_t>(*type.length.size) != value.elements.size()) {
          fail(open.location, "expected " + std::to_string(*type.length.size) +
                                  (*type.length.size == 1 ? " element in " : " elements in ") +
                                  typeDescription(type) + ", found " + std::to_string(value.elements.size()));
        }
        break;
      }
      case ValueType::Kind::dictionary:
        value.kind = Value::Kind::dictionary;
        expectPunctuation('{', ofType("'{' before the entries of "));
        if (accept('}')) break;
        do {
          expectPunctuation('{', ofType("'{' before an entry of "));
          // Keys and values go alternately into one vector: {{"a", 1}, {"b", 2}} gives a, 1, b, 2,
          // so entry i has its key at 2 * i and its value at 2 * i + 1.
          value.elements.push_back(payload(type.elements[0]));
          expectPunctuation(',', "',' after the key of an entry");
          value.elements.push_back(payload(type.elements[1]));
          expectPunctuation('}', "'}' after the value of an entry");
        } while (separator('}', ofType("',' or '}' after an entry of ")));
        break;
      // literal() has already refused a state as the outermost type; this catches one inside a
      // list, tuple or dictionary.
      case ValueType::Kind::state:
        fail(current_.location, "expected the type of a value, found " + quoted(typeDescription(type)));
    }
    return value;
  }

  // Rows of rows down to the scalars, as many levels as the rank. Sizes written "?" or as a
  // symbol take the count the text gives, so that a tensor value's type has its data's shape.
  void nestedList(Value& value) {
    const std::size_t rank = value.type.shape.size();
    // -1 marks an axis whose size is still unknown; the first row that closes on that axis fills
    // it in.
    std::vector<int64_t> sizes(rank, -1);
    for (std::size_t axis = 0; axis < rank; ++axis) {
      if (value.type.shape[axis].size) sizes[axis] = *value.type.shape[axis].size;
    }
    rows(value, sizes, 0);
    for (std::size_t axis = 0; axis < rank; ++axis) {
      // An axis after one of size 0 has no rows to count.
      value.type.shape[axis] = Dimension::fixed(sizes[axis] < 0 ? 0 : sizes[axis]);
    }
  }

  // Elements land in one flat vector in the order of the text, so the last axis varies fastest.
  // For [?, 2] with [[1, 2], [3, 4], [5, 6]], axis 1 is checked three times against 2, then axis 0
  // closes with a count of 3 and takes that as its size.
  void rows(Value& value, std::vector<int64_t>& sizes, std::size_t axis) {
    const auto ofType = [&](const char* what) { return [what, &value] { return what + typeDescription(value.type); }; };
    expectPunctuation('[', ofType("'[' before the elements of "));
    int64_t count = 0;
    if (!isPunctuation(']')) {
      do {
        // Only inner rows add a level; the outermost one is covered by the guard in payload().
        if (axis + 1 < sizes.size()) {
          const Nested nested(*this);
          rows(value, sizes, axis + 1);
        } else {
          scalar(value.type.dataType, value.tensor);
        }
        ++count;
      } while (accept(','));
    }
    const Token close = current_;
    expectPunctuation(']', ofType("',' or ']' after an element of "));
    // The first row sets an unknown size and the following ones are held to it: for [?, ?], [[1,
    // 2], [3]] fails at the end of the second row with 1 element instead of 2. This keeps the data
    // rectangular.
    if (sizes[axis] < 0) sizes[axis] = count;
    if (count != sizes[axis]) {
      fail(close.location, "expected " + std::to_string(sizes[axis]) + (sizes[axis] == 1 ? " element" : " elements") +
                               " along axis " + std::to_string(axis) +
                               " of " + typeDescription(value.type) + ", found " + std::to_string(count));
    }
  }

  // BLOBFILE(path = string("…"), offset = uint64(N)).
  Value blob(ValueType type) {
    const Token start = current_;
    // With the data elsewhere there are no rows to count, so an unknown size could not be filled
    // in as nestedList() does.
    if (!type.fixedShape()) {
      fail(start.location,
           "expected a tensor type of fixed dimensions for BLOBFILE, found " + quoted(typeDescription(type)));
    }
    advance();
    expectPunctuation('(', "'(' after BLOBFILE");
    Value value;
    value.type = std::move(type);
    charge(value.type);
    value.kind = Value::Kind::blob;
    // Reads one "name = value" part. The order is fixed, path before offset, because each call
    // demands its own name.
    const auto field = [&](std::string_view name, DataType dataType) {
      if (!isIdentifier(name)) expected([&] { return "'" + std::string(name) + "' in BLOBFILE"; });
      advance();
      expectPunctuation('=', [&] { return "'=' after '" + std::string(name) + "'"; });
      const Token literalToken = current_;
      Value field = literal(Values::tensors);
      // The kind is tested as well as the type, because a BLOBFILE could itself be written as the
      // value of a field; it would have the right type but no element in its tensor, and the
      // callers take element 0.
      if (field.kind != Value::Kind::tensor || field.type != ValueType::scalar(dataType)) {
        fail(literalToken.location, std::string("expected ") + dataTypeName(dataType) + " for the " +
                                        std::string(name) + " of BLOBFILE, found " +
                                        quoted(typeDescription(field.type)));
      }
      return field.tensor;
    };
    value.blob.path = field("path", DataType::string).strings[0];
    expectPunctuation(',', "',' after the path of BLOBFILE");
    // integer() stores a uint64 by its bit pattern, and the cast back restores offsets of 2^63 and
    // above.
    value.blob.offset = static_cast<uint64_t>(field("offset", DataType::uint64).integers[0]);
    expectPunctuation(')', "')' after the offset of BLOBFILE");
    return value;
  }

  // One element of a tensor of `dataType`, into the vector its type uses.
  void scalar(DataType dataType, TensorValue& tensor) {
    // Booleans share the integer vector as 1 and 0, and floating point types of any width are held
    // as double. The branches only look at the current token; the single advance() at the end
    // moves past it, so a new branch must not advance by itself.
    if (dataType == DataType::string) {
      if (current_.kind != TokenKind::string) expected("a string");
      tensor.strings.push_back(decodeString(current_.text));
    } else if (dataType == DataType::boolean) {
      if (!isIdentifier("true") && !isIdentifier("false")) expected("true or false");
      tensor.integers.push_back(isIdentifier("true") ? 1 : 0);
    } else if (isFloatingPoint(dataType)) {
      tensor.floats.push_back(floatingPoint());
    } else {
      tensor.integers.push_back(integer(dataType));
    }
    advance();
  }

  double floatingPoint() const {
    const std::string_view text = current_.text;
    // The sign is taken off first because in "-0x1p3" it stands before the prefix, which also has
    // to go: from_chars accepts no 0x. Putting it back by negation keeps the sign of -0.0.
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view magnitude = negative ? text.substr(1) : text;
    if ((current_.kind == TokenKind::identifier || current_.kind == TokenKind::number) &&
        (magnitude == "inf" || magnitude == "nan")) {
      const double value =
          magnitude == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      return negative ? -value : value;
    }
    if (current_.kind != TokenKind::integer && current_.kind != TokenKind::number) expected("a number");
    const bool hex = magnitude.size() > 1 && (magnitude[1] == 'x' || magnitude[1] == 'X');
    const std::string_view digits = hex ? magnitude.substr(2) : magnitude;
    double value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                        hex ? std::chars_format::hex : std::chars_format::general);
    // The second test makes sure that the whole token was used, so a part that from_chars does not
    // take cannot be dropped unnoticed.
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
      fail(current_.location, "expected a number within the range of fp64, found " + quoted(text));
    }
    return negative ? -value : value;
  }

  int64_t integer(DataType dataType) const {
    if (current_.kind != TokenKind::integer) expected("an integer");
    const std::string_view text = current_.text;
    const bool negative = text[0] == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    // The magnitude is unsigned because that of the lowest int64, 2^63, does not fit in an int64.
    // If the digits exceed even uint64, parsing fails and the same range error follows.
    uint64_t magnitude = 0;
    const bool parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec == std::errc();
    const int bits = bitWidth(dataType);
    const bool isSigned = isSignedInteger(dataType);
    // For int8 this is 2^7 - 1 = 127, for uint8 2^8 - 1 = 255. The 64-bit case stands apart
    // because shifting a 64-bit value by 64 is undefined.
    const uint64_t largest = isSigned     ? (uint64_t{1} << (bits - 1)) - 1
                             : bits == 64 ? std::numeric_limits<uint64_t>::max()
                                          : (uint64_t{1} << bits) - 1;
    // Two's complement reaches one further down than up: int8 allows -128, a magnitude of 128.
    // Unsigned types get 0, so "-0" is accepted as 0 and "-1" is not.
    const uint64_t smallestMagnitude = isSigned ? uint64_t{1} << (bits - 1) : 0;
    if (!parsed || (negative ? magnitude > smallestMagnitude : magnitude > largest)) {
      const std::string name = dataTypeName(dataType);
      fail(current_.location, std::string(name[0] == 'i' ? "expected an " : "expected a ") + name + " from " +
                                  (isSigned ? "-" + std::to_string(smallestMagnitude) : "0") + " to " +
                                  std::to_string(largest) + ", found " + quoted(text));
    }
    // Two's complement: uint64 keeps its bit pattern.
    return static_cast<int64_t>(negative ? uint64_t{0} - magnitude : magnitude);
  }

  Lexer lexer_;
  std::string_view fileName_;
  Token current_;
  Token next_;
  int depth_ = 0;
  bool inBody_ = false;
  // What is left for copies of types, counted down by charge(); signed so that going over shows as
  // a negative value.
  int64_t typeBudget_;
  // The names defined so far in the function being read, and where.
  std::unordered_map<std::string_view, SourceLocation> scope_;
};

}  // namespace

Program readMILText(std::string_view text, std::string_view fileName) { return Parser(text, fileName).program(); }

// Accepts two runs of digits with one dot between them and a major version other than zero.
// Leading zeros do not count: "1.0" and "01.00" give wrappedText, "1.3" and "2.0" give bareText,
// while "0.5", "1" and "1." give no value.
std::optional<Program::Source> dialectOfVersion(std::string_view version) {
  const auto isNumber = [](std::string_view digits) {
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view major = version.substr(0, dot);
  const std::string_view minor = version.substr(dot + 1);
  // The position of the first digit that is not a leading zero. It is npos when major is all
  // zeros, and that case must return before substr(), which would throw for such a position.
  const std::size_t significant = major.find_first_not_of('0');
  if (!isNumber(major) || !isNumber(minor) || significant == std::string_view::npos) return std::nullopt;
  const bool first = major.substr(significant) == "1" && minor.find_first_not_of('0') == std::string_view::npos;
  return first ? Program::Source::wrappedText : Program::Source::bareText;
}

// Tests a name by the same character rules the lexer uses, so a name accepted here is read back as
// a single identifier token. Words with a meaning in the grammar, such as func or tensor, pass
// too.
bool isMILIdentifier(std::string_view name) {
  if (name.empty() || !isIdentifierStart(name[0])) return false;
  for (const char c : name) {
    if (!isIdentifierCharacter(c)) return false;
  }
  return true;
}

}  // namespace sonmark::coreml
