#pragma once

#include <string>

namespace sonmark {

// A random (version 4) UUID in upper-case text form, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUIDString();

}  // namespace sonmark
