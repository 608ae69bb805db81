/*
 * Serves the compiled-in setup page for the "kr" scheme. serve_setup_page reduces a request URI to
 * its path with uri_path. It answers 200 with the page when that path is SETUP_PATH and 404
 * otherwise, both with the same no-store and CSP headers.
 */
#include "shell/setup_page.hpp"

namespace kr {

namespace {

// setup_page.html with the build's settings filled in (src/shell/embed_page.cmake).
constexpr std::string_view PAGE =
#include "setup_page_html.inc"
    ;

}  // namespace

const std::string SETUP_PAGE(PAGE);

std::string tray_event_script(bool shown) {
  return std::string("window.dispatchEvent(new CustomEvent(\"kr-tray\", {detail: {shown: ") +
         (shown ? "true" : "false") + "}}));";
}

std::string_view uri_path(std::string_view uri) {
  std::string_view rest = uri;
  // The scheme is stripped only when no "/", "?" or "#" comes before the colon, so "/a:b" keeps
  // its colon.
  if (const auto colon = rest.find(':');
      colon != std::string_view::npos &&
      rest.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

SchemeAnswer serve_setup_page(std::string_view uri) {
  if (uri_path(uri) == SETUP_PATH) {
    return {200,
            {{{"Content-Type", "text/html; charset=utf-8"},
              {"Cache-Control", "no-store"},
              {"Content-Security-Policy", SETUP_CSP}}},
            SETUP_PAGE};
  }
  return {404,
          {{{"Content-Type", "text/plain"},
            {"Cache-Control", "no-store"},
            {"Content-Security-Policy", SETUP_CSP}}},
          "not found"};
}

}  // namespace kr
