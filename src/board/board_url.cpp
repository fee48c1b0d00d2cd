#include "board/board_url.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/url.hpp>

#include "record/board.hpp"

namespace dovra {

std::optional<std::string> board_url(std::string_view host, std::string_view path, boost::urls::scheme scheme) {
  namespace urls = boost::urls;
  if (!is_contactable_host(host)) return std::nullopt;
  urls::url url;
  url.set_scheme_id(scheme);
  if (is_ipv4_text(host)) {
    url.set_host_ipv4(urls::ipv4_address(host));
  } else {
    url.set_host_name(host);
  }
  url.set_path(path);
  return std::string(url.buffer());
}

}  // namespace dovra
