// Prints the scheme's answer for one address (default: the setup page) as one JSON
// object {"status", "headers": [[name, value]...], "body"}, for the browser tests.
#include <cstdio>
#include <string>

#include "core/json.hpp"
#include "shell/setup_page.hpp"

int main(int argc, char** argv) {
  const kr::SchemeAnswer answer =
      kr::serve_setup_page(argc > 1 ? argv[1] : "kr://localhost/setup.html");
  kr::Json headers = kr::Json::array();
  for (const auto& [name, value] : answer.headers)
    headers.push_back(kr::Json::array({std::string(name), std::string(value)}));
  const kr::Json out = {{"status", answer.status}, {"headers", headers}, {"body", answer.body}};
  const std::string text = kr::to_json_text(out);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
