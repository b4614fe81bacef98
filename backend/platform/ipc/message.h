// A message of the local transport: a map from keys (UTF-8 texts) to data
// values (byte strings that may hold any byte, NUL included).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace ipc {

class Message {
 public:
  using Entries = std::map<std::string, std::string, std::less<>>;

  Message() = default;

  // Sets `key` to `value`, replacing an earlier value.
  void Set(std::string key, std::string value) { entries_[std::move(key)] = std::move(value); }
  // The value under `key`, or null when there is none.
  const std::string* Find(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  std::size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  const Entries& Pairs() const { return entries_; }
  bool operator==(const Message&) const = default;

 private:
  Entries entries_;
};

}  // namespace ipc
