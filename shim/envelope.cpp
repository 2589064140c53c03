#include "envelope.h"

#include <string>

namespace korvane {
namespace {

// Large enough that the per-write cost vanishes against the copying, small enough to stay in
// the cache between being written and being sent.
constexpr std::size_t kPieceBytes = 128 * 1024;

class PiecesOut final : public JsonSink {
 public:
  explicit PiecesOut(RequestOut& out) : out_(out) {}
  bool put(std::string_view bytes) override { return out_.part(bytes); }

 private:
  RequestOut& out_;
};

}  // namespace

bool EnvelopeLine::write(RequestOut& out) const {
  PiecesOut pieces(out);
  JsonWriter writer(pieces, kPieceBytes);
  writer.beginObject();
  writer.key("event");
  if (event_) {
    writer.document(*event_);
  } else {
    writer.null();
  }
  writer.key("op");
  writer.string(op_);
  writer.endObject();
  if (writer.sinkRefused()) return false;
  // A write that fails has handed nothing on, so the line is then the line feed alone.
  const std::optional<std::string> rest = std::move(writer).finish();
  return out.end(rest ? std::string_view(*rest) : std::string_view());
}

}  // namespace korvane
