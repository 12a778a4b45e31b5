// Random version-4 UUID texts ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case).
#pragma once

#include <string>

namespace core {

std::string NewUUID();

}  // namespace core
