#include "base/json.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/errors.h"

namespace {

using TMembers = TJSON::object_t::Container;

// Positions of an object's members by name while the object is being read: open addressing
// over member numbers, the names themselves stay in the members. Each slot keeps the upper
// half of its name's hash, so a probe rarely has to look at a member.
class TNameIndex {
 public:
  // The position of name among members, or members.size() after noting it as the next one.
  template <class TList>
  size_t FindOrAdd(const TList& members, const std::string& name) {
    if ((members.size() + 1) * 2 > FSlots.size()) Grow(members);
    uint64_t hash = std::hash<std::string>{}(name);
    uint64_t tag = hash & kTagMask;
    size_t mask = FSlots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      uint64_t slot = FSlots[i];
      if (slot == 0) {
        FSlots[i] = tag | (members.size() + 1);
        return members.size();
      }
      size_t at = (slot & ~kTagMask) - 1;
      if ((slot & kTagMask) == tag && members[at].first == name) return at;
    }
  }

 private:
  static constexpr uint64_t kTagMask = 0xffffffff00000000ull;
  template <class TList>
  void Grow(const TList& members) {
    FSlots.assign(std::max<size_t>(64, FSlots.size() * 2), 0);
    size_t mask = FSlots.size() - 1;
    for (size_t m = 0; m < members.size(); ++m) {
      uint64_t hash = std::hash<std::string>{}(members[m].first);
      size_t i = hash & mask;
      while (FSlots[i] != 0) i = (i + 1) & mask;
      FSlots[i] = (hash & kTagMask) | (m + 1);
    }
  }
  std::vector<uint64_t> FSlots;  // hash tag | member position + 1; 0 is free
};

// Builds the tree from the parser's events, without recursion. The ordered object type finds a
// name by walking its members, which makes a plain parse quadratic in the member count; here an
// object's members are collected in a plain list with a name index, and the object is made from
// them when it ends.
class TLinearBuilder {
 public:
  explicit TLinearBuilder(TJSON& root) : FRoot(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(TJSON::number_integer_t value) { return Put(value); }
  bool number_unsigned(TJSON::number_unsigned_t value) { return Put(value); }
  bool number_float(TJSON::number_float_t value, const std::string&) { return Put(value); }
  bool string(std::string& value) { return Put(std::move(value)); }
  bool binary(TJSON::binary_t& value) { return Put(TJSON::binary(std::move(value))); }
  bool start_object(std::size_t) { return Open(TJSON::object()); }
  bool start_array(std::size_t) { return Open(TJSON::array()); }

  bool key(std::string& name) {
    TFrame& frame = FStack.back();
    size_t at = frame.Members.size() < kIndexFrom ? Search(frame.Members, name)
                                                  : frame.Index.FindOrAdd(frame.Members, name);
    if (at == frame.Members.size()) frame.Members.emplace_back(std::move(name), nullptr);
    FSlot = &frame.Members[at].second;
    return true;
  }

  bool end_object() {
    TFrame& frame = FStack.back();
    TMembers& members = *frame.Value->get_ptr<TJSON::object_t*>();
    members.reserve(frame.Members.size());
    for (auto& [name, value] : frame.Members) members.emplace_back(std::move(name), std::move(value));
    FStack.pop_back();
    return true;
  }
  bool end_array() {
    FStack.pop_back();
    return true;
  }

  template <class TException>
  bool parse_error(std::size_t, const std::string&, const TException& error) {
    throw error;
  }

 private:
  static constexpr size_t kIndexFrom = 8;
  using TPendingMembers = std::vector<std::pair<std::string, TJSON>>;
  struct TFrame {
    TJSON* Value;
    TPendingMembers Members;  // objects: collected until the object ends
    TNameIndex Index;         // objects past kIndexFrom members
  };

  static size_t Search(const TPendingMembers& members, const std::string& name) {
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].first == name) return i;
    return members.size();
  }

  // The place of the next value: the root, the end of the open array, or the member just named.
  // A container's place does not move while it is open: only the innermost one grows.
  TJSON* Place(TJSON&& value) {
    if (FStack.empty()) {
      FRoot = std::move(value);
      return &FRoot;
    }
    TJSON& parent = *FStack.back().Value;
    if (parent.is_array()) {
      auto& items = *parent.get_ptr<TJSON::array_t*>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *FSlot = std::move(value);
    return FSlot;
  }
  bool Put(TJSON&& value) {
    Place(std::move(value));
    return true;
  }
  bool Open(TJSON&& container) {
    if (FStack.size() >= kMaxJSONDepth)
      throw EVelmoraError("JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels");
    TJSON* place = Place(std::move(container));
    FStack.push_back({place, {}, {}});
    return true;
  }

  TJSON& FRoot;
  std::vector<TFrame> FStack;
  TJSON* FSlot = nullptr;
};

}  // namespace

TJSON ParseJSON(const std::string& text) {
  TJSON root;
  TLinearBuilder builder(root);
  TJSON::sax_parse(text, &builder);
  return root;
}
