/*
 * Builds the handlers of the index, upload form and health routes as closures that copy what they
 * need from ServerOptions when they are made. The index handler compares the request path with the
 * root it computed once, and passes every other path to ErrorReply as a route-not-found error. The
 * form handler builds its page from the fixed example table on each request. The health handler
 * reads the allocator figures through a cache that it shares with every copy of itself.
 */
#include "service/application/controllers.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "operations/url_path.h"
#include "service/application/error_reply.h"
#include "service/application/health.h"

namespace tessarind::service {
namespace {

// One upload form of the test page: its heading, the endpoint its form posts to, and the query
// written after '?' in the action.
struct FormExample {
  std::string_view heading;
  std::string_view endpoint;
  std::string_view query;
};

// Queries go into the action attribute as they stand, with no escaping, so the ones that hold
// spaces, quotes or brackets are kept percent-encoded here.
constexpr FormExample kFormExamples[] = {
    {"Resize", "resize", "width=300&height=200&type=jpeg"},
    {"Force resize", "resize", "width=300&height=200&force=true"},
    {"Crop", "crop", "width=300&quality=95"},
    {"SmartCrop", "crop", "width=300&height=260&quality=95&gravity=smart"},
    {"Extract", "extract", "top=100&left=100&areawidth=300&areaheight=150"},
    {"Enlarge", "enlarge", "width=1440&height=900&quality=95"},
    {"Rotate", "rotate", "rotate=180"},
    {"AutoRotate", "autorotate", "quality=90"},
    {"Flip", "flip", ""},
    {"Flop", "flop", ""},
    {"Thumbnail", "thumbnail", "width=100"},
    {"Zoom", "zoom", "factor=2&areawidth=300&top=80&left=80"},
    {"Color space (black&white)", "resize", "width=400&height=300&colorspace=bw"},
    {"Add watermark", "watermark",
     "textwidth=100&text=Hello&font=sans%2012&opacity=0.5&color=255,200,50"},
    {"Convert format", "convert", "type=png"},
    {"Image metadata", "info", ""},
    {"Gaussian blur", "blur", "sigma=15.0&minampl=0.2"},
    {"Pipeline (image reduction via multiple transformations)", "pipeline",
     "operations=%5B%7B%22operation%22:%20%22crop%22,%20%22params%22:%20%7B%22width%22:%20300,"
     "%20%22height%22:%20260%7D%7D,%20%7B%22operation%22:%20%22convert%22,%20%22params%22:%20%7B"
     "%22type%22:%20%22webp%22%7D%7D%5D"},
};

}  // namespace

Handler indexController(const ServerOptions& o) {
  return [root = operations::joinPath(o.PathPrefix, "/")](Request& r, ResponseWriter& w) {
    if (r.path != root) {
      // Default ServerOptions have EnablePlaceholder off and no Placeholder, so ErrorReply answers
      // this 404 as JSON whatever the server's own options are.
      ErrorReply(r, w, operations::ErrRouteNotFound(), ServerOptions{});
      return;
    }
    nlohmann::ordered_json versions;
    versions["tessarind"] = std::string(Version());
    versions["libvips"] = std::string(kVipsVersion);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(versions.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
}

Handler formController(const ServerOptions& o) {
  return [prefix = o.PathPrefix](Request&, ResponseWriter& w) {
    std::string page = "<html><body>";
    for (const auto& e : kFormExamples) {
      page += "\n\t\t<h1>";
      page += operations::joinPath(prefix, e.heading);
      page += "</h1>\n\t\t<form method=\"POST\" action=\"";
      page += operations::joinPath(prefix, e.endpoint);
      page += '?';
      page += e.query;
      page += "\" enctype=\"multipart/form-data\">";
      page += "\n\t\t<input type=\"file\" name=\"file\" />";
      page += "\n\t\t<input type=\"submit\" value=\"Upload\" />";
      page += "\n\t\t</form>";
    }
    page += "</body></html>";
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(200);
    w.Write(std::move(page));
  };
}

Handler healthController(int processors) {
  // The cache is held by shared_ptr, so every copy of the handler shares one cache and so walks
  // the heap at most once per interval.
  auto memory = std::make_shared<MallocFiguresCache>(kHealthMemoryInterval);
  return [processors, memory](Request&, ResponseWriter& w) {
    const std::string body = GetHealthStats(processors, memory->read()).JSON();
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
  };
}

}  // namespace tessarind::service
