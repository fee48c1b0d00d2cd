/*
 * Answers the WebKit requests made on the page's own URI scheme from the files embedded in the
 * executable. `serve` lets through only GET, HEAD or a request with no method reported, and only
 * URIs that `is_page_uri` accepts with a path that `asset_for_path` maps to a file. It then looks
 * up the embedded bytes and hands them to `answer`. `answer` builds every response, errors
 * included, with the same security and no-caching headers.
 */
#include "shell/gtk/asset_scheme.hpp"

#include <string>

#include "shell/gtk/page_protocol.hpp"

namespace dovra::shell {
namespace {

constexpr const char* kWebResourcePrefix = "/com/quorvane/dovra/web/";

// `mime_type` is the bare type; the Content-Type header adds the charset.
void answer(WebKitURISchemeRequest* request, guint status, const char* mime_type, GBytes* body) {
  // The memory stream keeps its own reference to `body`, so each caller releases its reference
  // after `answer` returns.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Both `set_content_type` and this header carry the type; only the header adds the charset.
  const std::string content_type = std::string(mime_type) + "; charset=" + std::string(kAssetCharset);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers

  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void answer_text(WebKitURISchemeRequest* request, guint status, const char* text) {
  // Static bytes do not copy `text`, so it must outlive the response; that holds for the string
  // literals passed here.
  GBytes* body = g_bytes_new_static(text, std::char_traits<char>::length(text));
  answer(request, status, "text/plain", body);
  g_bytes_unref(body);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request for which WebKit reports no method is served as a GET would be.
  if (method != nullptr && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
    answer_text(request, 405, "Method not allowed");
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A URI outside the page's own is answered 404 whatever its path; a missing path is looked up as
  // the empty one.
  auto asset = (uri != nullptr && is_page_uri(uri)) ? asset_for_path(path ? path : "")
                                                    : std::nullopt;
  if (!asset) {
    answer_text(request, 404, "Not found");
    return;
  }
  const std::string resource = kWebResourcePrefix + std::string(asset->file);
  GError* error = nullptr;
  GBytes* body = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (body == nullptr) {
    // Only possible if the build embedded fewer files than the table names.
    g_printerr("Window: embedded asset %s is missing: %s\n", resource.c_str(), error->message);
    g_error_free(error);
    answer_text(request, 500, "Embedded asset missing");
    return;
  }
  const std::string mime(asset->mime_type);
  answer(request, 200, mime.c_str(), body);
  g_bytes_unref(body);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(kPageScheme);
  // No data or destroy callback is given, so `serve` works only from the request it is handed.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace dovra::shell
