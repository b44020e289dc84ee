#pragma once

#include <set>
#include <string>
#include <vector>

namespace sonmark {

// Fits IPA tokens (as the multilingual model splits them) to a phoneme inventory: joins split
// symbols, rewrites symbols the inventory spells differently, drops what it cannot place.
class PhonemeMapper {
 public:
  // Every returned token is a member of `allowed`. Strings compare by canonical equivalence.
  static std::vector<std::string> mapIPA(const std::vector<std::string>& tokens, const std::set<std::string>& allowed);
};

}  // namespace sonmark
