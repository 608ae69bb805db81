// Driving the setup page from inside the test process: runs the GLib main loop until a
// condition holds, and runs script in the page.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/wait.hpp"

namespace kr::test {

inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = PATIENCE) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `body` as an async function in the page and gives the JSON of its result, or
// "error: " and the message when it throws; "error: no answer" after `limit`.
inline std::string run_js(WebKitWebView* view, const std::string& body,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  struct Out {
    bool done = false;
    std::string text;
  };
  auto* out = new Out;  // the callback may come after a time-out: it owns nothing then
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          o->text = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          o->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        o->done = true;
      },
      out);
  if (!pump_until([&] { return out->done; }, limit)) return "error: no answer";
  std::string text = std::move(out->text);
  delete out;
  return text;
}

}  // namespace kr::test
