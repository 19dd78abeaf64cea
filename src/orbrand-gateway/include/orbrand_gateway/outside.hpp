#pragma once
// The outside text each recent run has read, kept in memory for the warnings on the run's
// proposals: values an agent copies from a mail into a payment are recognised by looking here.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orbrand_gateway {

// One text a run read, under its source label (a mail's sender, a file name). Never changed
// once stored, so readers can keep it after the record's lock is released.
struct OutsideText {
  std::string source;
  std::string text;
};

using OutsideTexts = std::vector<std::shared_ptr<const OutsideText>>;

// The last 64 runs that read outside text, each with its texts in the order read. Bounded per
// run: whole texts while the run's total stays within `whole_bytes`, beyond that only the values
// drawn from a text (addresses, links, accounts) within `values_bytes`. Any thread.
class Outside {
 public:
  static constexpr std::size_t max_runs = 64;
  static constexpr std::size_t whole_bytes = 2'097'152;
  static constexpr std::size_t values_bytes = 4'194'303;

  void add(std::string_view run, std::string_view source, std::string_view text);
  // Forgets the run; a run without an entry changes nothing.
  void drop(std::string_view run);
  // The run's texts as they stand now; empty for a run without an entry.
  OutsideTexts texts(std::string_view run) const;
  // The runs with an entry, oldest first.
  std::vector<std::string> runs() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> queue_;
  std::unordered_map<std::string, OutsideTexts> texts_;
};

}  // namespace orbrand_gateway
