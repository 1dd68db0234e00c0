/*
 * Connects WebKit's callback for a custom scheme to loadBundleResource. registerBundleScheme gives
 * WebKit a heap copy of the root folder, which comes back to serve as user data with each request.
 * serve then finishes the request with a response that wraps the loaded bytes, or with a GError
 * whose code follows the kind of BundleSchemeError.
 */
#include "web/BundleScheme.h"

#include <libsoup/soup.h>

#include "web/BundleResource.h"

namespace quorvel::web {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const std::string& root = *static_cast<std::string*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  try {
    // A missing or empty URI becomes nullopt and so badURL; a URI with a null path counts as an
    // empty path and yields index.html.
    BundleResource resource = loadBundleResource(
        root, (uri && *uri) ? std::optional<std::string_view>(path ? path : "") : std::nullopt);
    // Moved to the heap so the GBytes can use the buffer without copying it; the string is deleted
    // when the last reference goes, which may be after serve returns. The data pointer is taken
    // after the move, since short strings live inside the object itself.
    auto* bytes = new std::string(std::move(resource.bytes));
    g_autoptr(GBytes) body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        bytes);
    gint64 length = static_cast<gint64>(g_bytes_get_size(body));
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);

    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, resource.mimeType.c_str());
    g_autoptr(SoupMessageHeaders) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", resource.mimeType.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
    // The response takes ownership of the headers, so the pointer is stolen from the autoptr to
    // avoid a second release.
    webkit_uri_scheme_response_set_http_headers(response, g_steal_pointer(&headers));
    webkit_uri_scheme_request_finish_with_response(request, response);
  } catch (const BundleSchemeError& e) {
    g_autoptr(GError) error =
        g_error_new_literal(G_IO_ERROR,
                            e.kind == BundleSchemeError::Kind::badURL ? G_IO_ERROR_INVALID_FILENAME
                                                                      : G_IO_ERROR_NOT_FOUND,
                            e.what());
    webkit_uri_scheme_request_finish_error(request, error);
  }
}

}  // namespace

void registerBundleScheme(WebKitWebContext* context, const std::string& root) {
  // Copies root, so the caller's string need not outlive this call; WebKit runs the deleter.
  webkit_web_context_register_uri_scheme(context, "quorvel", serve, new std::string(root),
                                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorvel");
}

}  // namespace quorvel::web
