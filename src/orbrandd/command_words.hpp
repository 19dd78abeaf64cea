#pragma once
// How the command line reads the words after a command word: its values in their places, its
// options with their values, a request for help where an option may stand, and "--", after which
// every word is a value. Private to the command table's sources; light (no Asio).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace orbrandd::commands {

using Words = std::vector<std::string>;

// What becomes of a word left over beyond a command word's places.
enum class Beyond {
  ignored,  // as every word a command does not read: `bots extra` lists the bots
  // Refused, where it would be the rest of an unquoted text or list, or a second thing to act
  // on that would silently be left undone: `remember b1 buy milk`, `undo a1 a2`.
  refused,
};

// What a command word reads after itself.
struct Grammar {
  // One letter a value, in order; a word left over beyond them is `beyond`, unless the last
  // letter is followed by "+", which then stands for every further value.
  //   w  a name, an id, a file or a sub-word: a word beginning with "-" there is an option;
  //   v  a value the command checks itself (a number, a domain): "-5" there is that value, and
  //      is refused for what it is, while help and the word's own options stay what they are;
  //   t  text, such as a message: whatever stands there is the text, "-h" included.
  std::string_view places;
  // The options, separated by blanks; one that takes a value is followed by "=" and the value's
  // name as the help shows it ("--file=<path>"). An option the word does not know is always
  // refused: left out, it would widen what the command does (`proof --bto b1`, a record of all
  // bots).
  std::string_view options;
  Beyond beyond = Beyond::ignored;
};

// The words as a command reads them.
struct Args {
  struct Option {
    std::string name;
    std::string value;     // empty for an option that takes none
    std::size_t after;     // how many values came before it
  };
  struct Left {
    std::string word;
    std::size_t after;  // how many options came before it
  };
  Words words;  // the command word, then its values in order, without options and "--"
  std::vector<Option> options;  // in the order given
  std::vector<Left> left;       // the words beyond the places, ignored ones, in the order given

  bool has(std::string_view name) const;
  // The value of the option's first or last appearance; none when it was not given.
  std::optional<std::string> first(std::string_view name) const;
  std::optional<std::string> last(std::string_view name) const;
  // Every value of the option, in order.
  std::vector<std::string> all(std::string_view name) const;
};

struct ReadWords {
  Args args;
  bool help = false;  // "-h" or "--help" stood where an option may stand
  // The first word the command does not take, in the order given: an option it does not know,
  // an option without its value, or a word beyond its places that it refuses.
  std::optional<base::Error> refused;
};

// Reads words[1..] (words[0] is the command word) as the grammar says; `call` is the command
// with its arguments as the help shows them, named when a word is one too many.
ReadWords read_words(const Words& words, const Grammar& grammar, std::string_view call);

// "-h" or "--help".
bool asks_for_help(std::string_view word);

// "{word}: «{value}» is not a word it takes (orbrandd {call})": what a command says of a word it
// has no place for in the form it was given (`proof key --bot b`, `ask --stdin mybot`).
base::Error one_too_many(std::string_view word, std::string_view value, std::string_view call);

}  // namespace orbrandd::commands
