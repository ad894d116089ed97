#pragma once
// Loading of domain-list files.

#include <istream>
#include <string>

#include "common/error.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/domain_list.hpp"

namespace zelvan::dispatcher::domainlist {

// Opens path and loads it with LoadFormReader; the open error comes back unchanged.
Result<List> LoadFormFile(const std::string& path);

// One name per line, blank lines and lines starting with "#" skipped; a final "." is
// appended where missing. Errors: "invaild domain [%s]" with the trimmed line.
Result<List> LoadFormReader(std::istream& in);

}  // namespace zelvan::dispatcher::domainlist
