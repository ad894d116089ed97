#include "zelvan-doh-main/dispatcher/domainlist/load_helper.hpp"

#include "dns/name.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/line_scanner.hpp"

namespace zelvan::dispatcher::domainlist {

Result<List> LoadFormFile(const std::string& path) {
  auto file = open_list_file(path);
  if (!file) return fail(file.error());
  return LoadFormReader(**file);
}

Result<List> LoadFormReader(std::istream& in) {
  List list;
  LineScanner scanner(in);
  std::string name;  // reused, so that a line costs no allocation of its own
  std::string_view raw;
  while (scanner.next(raw)) {
    const std::string_view line = trim_space(raw);
    if (line.empty() || line.front() == '#') continue;
    name.assign(line);
    if (!dns::is_fqdn(name)) name.push_back('.');  // a final dot, unless escaped, ends the name
    if (!dns::is_domain_name(name).second) return failf("invaild domain [{}]", line);
    list.Add(name);
  }
  list.shrink_to_fit();
  return list;
}

}  // namespace zelvan::dispatcher::domainlist
