/*
 * Builds the layout as one JSON object by joining strings, with the figures taken from the layout
 * constants and scene_counter_patches so that drawing and outside readers agree. The pieces are
 * appended in a fixed order, and the last return closes the patch list and the object.
 */
#include "scene_json.h"

#include "scene.h"

namespace {

std::string pair(int a, int b) { return "[" + std::to_string(a) + "," + std::to_string(b) + "]"; }

// The name is inserted without escaping, so it must hold no quotes or backslashes. to_string
// promotes each colour byte to int, so 255 comes out as a number, not a character.
std::string sample(const char* name, int x, int y, scene::Rgb c) {
  return std::string("{\"name\":\"") + name + "\",\"at\":" + pair(x, y) + ",\"rgb\":[" + std::to_string(c.r) +
         "," + std::to_string(c.g) + "," + std::to_string(c.b) + "]}";
}

}  // namespace

std::string scene_layout_json() {
  using namespace scene;
  ScenePatch patches[kCounterSegments];
  scene_counter_patches(patches);
  std::string json = "{\"width\":" + std::to_string(kWidth) + ",\"height\":" + std::to_string(kHeight) +
                     ",\"strip\":" + std::to_string(kStripHeight);
  // Sample points well inside each strip half, away from the edges where
  // chroma subsampling blends neighbouring colours.
  json += ",\"samples\":[" + sample("top left", kWidth / 4, kStripHeight / 2, kTopLeft) + "," +
          sample("top right", 3 * kWidth / 4, kStripHeight / 2, kTopRight) + "," +
          sample("bottom left", kWidth / 4, kHeight - kStripHeight / 2, kBottomLeft) + "," +
          sample("bottom right", 3 * kWidth / 4, kHeight - kStripHeight / 2, kBottomRight) + "]";
  json += ",\"barStep\":" + std::to_string(kBarStep) + ",\"barRows\":" + pair(kBarRows[0], kBarRows[1]);
  json += ",\"patch\":" + std::to_string(kCounterPatchSize) + ",\"box\":[" + std::to_string(kCounterBoxX) +
          "," + std::to_string(kCounterBoxTop) + "," + std::to_string(kCounterBoxWidth) + "," +
          std::to_string(kCounterBoxHeight) + "],\"patches\":[";
  // The order is digit by digit, seven segments each, and scene_decode_counter expects its means
  // in this same order.
  for (int i = 0; i < kCounterSegments; ++i) json += (i > 0 ? "," : "") + pair(patches[i].x, patches[i].y);
  return json + "]}";
}
