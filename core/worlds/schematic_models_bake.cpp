// Block states baked into quads.

#include "core/worlds/schematic_models_bake.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "core/worlds/schematic_geometry.h"

namespace worlds::schematics {
namespace {

// The position in this list is the direction's number: twice the axis (0 x, 1 y, 2 z), plus one
// for the positive side. direction_after computes numbers by the same formula and bake_variant
// walks the list by index, so reordering it would attach faces to wrong sides and change the order
// of the baked faces.
constexpr std::array<std::string_view, kDirections> kFaceNames = {"west", "east",  "down",
                                                                  "up",   "north", "south"};
// Both signs are limited and the limit itself is allowed: -128 passes, 128.5 fails. It covers
// "from", "to" and a rotation's origin, which all go through vector().
constexpr double kMaxCoordinate = 128;
constexpr double kMaxElementAngle = 45;
constexpr double kMaxUv = 64;
constexpr std::size_t kMaxTextureHops = 15;

double radians(double degrees) {
  return degrees * std::numbers::pi / 180.0;
}

// An unknown name gives nullopt, not an error; bake_variant then leaves the face without a
// neighbour that can hide it.
std::optional<std::uint8_t> direction_named(std::string_view name) {
  for (std::size_t d = 0; d < kFaceNames.size(); ++d)
    if (kFaceNames[d] == name) return static_cast<std::uint8_t>(d);
  return std::nullopt;
}

// Whether the property's value is one of the "|"-separated alternatives.
bool property_is(const Properties& properties, std::string_view name, std::string_view options) {
  auto found = properties.find(name);
  if (found == properties.end()) return false;
  // For options "south|north" the first pass compares "south", moves start past the bar to 6, and
  // the second compares "north" and ends because no bar is left.
  for (std::size_t start = 0;;) {
    const std::size_t bar = options.find('|', start);
    // Without a further bar the length is npos - start, which substr cuts to the rest of the text.
    if (options.substr(start, bar - start) == found->second) return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

// The comma-separated conditions must all hold, while the empty key fits any state. A condition
// without "=" rejects the whole key, so "lit" does not match even a state that has that property.
bool variant_key_matches(std::string_view key, const Properties& properties) {
  if (key.empty()) return true;
  for (std::size_t start = 0;;) {
    const std::size_t comma = key.find(',', start);
    const std::string_view condition = key.substr(start, comma - start);
    const std::size_t equals = condition.find('=');
    if (equals == std::string_view::npos) return false;
    if (!property_is(properties, condition.substr(0, equals), condition.substr(equals + 1)))
      return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// A model specification: the value itself, or the first of a non-empty list.
const json::value& first_choice(const json::value& value) {
  // An empty list is returned as it is, since front() on it would be undefined. The result refers
  // into the argument, so the parsed document must outlive it.
  if (const json::array* list = value.if_array(); list && !list->empty()) return list->front();
  return value;
}

// Sorting makes the outcome depend on the keys' text and not on their order in the file. The views
// point into the object, which must stay unchanged while they are in use.
std::vector<std::string_view> sorted_keys(const json::object& object) {
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& entry : object) keys.emplace_back(entry.key());
  std::ranges::sort(keys);
  return keys;
}

// The block name (with namespace) and the properties of a palette name.
std::pair<std::string, Properties> split_state(std::string_view name) {
  const std::size_t bracket = name.find('[');
  std::string block(name.substr(0, bracket));
  // The added namespace guarantees a colon in the name, which fallback_cube uses to find where the
  // path starts. "stone[lit=true]" becomes "minecraft:stone" with lit = true.
  if (block.find(':') == std::string::npos) block.insert(0, "minecraft:");
  Properties properties;
  if (bracket != std::string_view::npos) {
    std::string_view rest = name.substr(bracket + 1);
    // The closing bracket is optional; a name cut off before it still yields its properties.
    if (rest.ends_with(']')) rest.remove_suffix(1);
    for (std::size_t start = 0;;) {
      const std::size_t comma = rest.find(',', start);
      const std::string_view part = rest.substr(start, comma - start);
      // A part without "=" is dropped, so "[]" gives no properties. When a name is repeated, the
      // last value stays.
      if (const std::size_t equals = part.find('='); equals != std::string_view::npos)
        properties[std::string(part.substr(0, equals))] = std::string(part.substr(equals + 1));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return {std::move(block), std::move(properties)};
}

// A state rotation in degrees: any other value than a number counts as 0.
Result<double> state_angle(const json::value& variant, std::string_view key) {
  const json::value* value = json::member(variant, key);
  const double number = value ? json::as_number(*value).value_or(0) : 0;
  // This test comes before the narrowing to float, so infinities, NaN and huge numbers do not
  // reach the cast or fmod.
  if (!std::isfinite(number) || std::abs(number) > 360)
    return fail(std::string(kVariantRotationInvalid));
  // Rotations are single-precision numbers.
  const double angle = static_cast<float>(number);
  // Checking after the narrowing lets 90.000001 count as 90, the nearest float. 360 and -90 pass;
  // 45 does not, so later code may rely on whole quarter turns.
  if (std::abs(angle) > 360 || std::fmod(angle, 90) != 0)
    return fail(std::string(kVariantRotationInvalid));
  return angle;
}

// The defaults describe no turn about the block's centre. An angle of 0 makes bake_variant skip
// the turn and keeps the element eligible as a whole cube.
struct ElementRotation {
  double angle = 0;  // degrees
  int axis = 1;      // 0 x, 1 y, 2 z
  Point origin{8, 8, 8};
  bool rescale = false;
};

Result<ElementRotation> element_rotation(const json::value& element) {
  ElementRotation rotation;
  const json::value* value = json::member(element, "rotation");
  if (!value || !value->is_object()) return rotation;
  if (const json::value* angle = json::member(*value, "angle"))
    rotation.angle = json::as_number(*angle).value_or(0);
  // Any angle from -45 to 45 is accepted, not just certain steps. The bound also keeps the cosine
  // in rotate_in_element well away from zero.
  if (!std::isfinite(rotation.angle) || std::abs(rotation.angle) > kMaxElementAngle)
    return fail(std::string(kElementRotationOverLimit));
  const auto axis = json::text_member(*value, "axis");
  // A missing or unknown axis falls back to y.
  rotation.axis = axis == "x" ? 0 : axis == "z" ? 2 : 1;
  KS_TRY_ASSIGN(rotation.origin, vector(json::member(*value, "origin"), Point{8, 8, 8}));
  rotation.rescale = json::bool_member(*value, "rescale").value_or(false);
  return rotation;
}

Point rotate_in_element(const Point& point, const ElementRotation& rotation) {
  // The two axes turned, in the order that keeps the turn's sense.
  static constexpr std::array<std::array<int, 2>, 3> kPlanes{{{1, 2}, {2, 0}, {0, 1}}};
  // p and q are the two coordinates that change; the one along the axis is kept by copying the
  // point into out.
  const auto [p, q] = kPlanes[static_cast<std::size_t>(rotation.axis)];
  const double a = radians(rotation.angle);
  // Rescaling widens the turned element to its old extent. At 45 degrees about y the factor is
  // about 1.414, and corner (0, 0, 0) goes to (-8, 0, 8), where without it x would be about -3.3.
  const double scale = rotation.rescale ? 1 / std::max(std::abs(std::cos(a)), 0.5) : 1;
  const double dp = point[p] - rotation.origin[p];
  const double dq = point[q] - rotation.origin[q];
  Point out = point;
  out[p] = (std::cos(a) * dp - std::sin(a) * dq) * scale + rotation.origin[p];
  out[q] = (std::cos(a) * dq + std::sin(a) * dp) * scale + rotation.origin[q];
  return out;
}

// Yields the rectangle as u, v of one corner and u, v of the opposite one, in sixteenths of the
// texture. A "uv" that is not a list is ignored, and the rectangle is then derived from the
// element's extent.
Result<std::array<double, 4>> uv_rectangle(const json::value& face, std::uint8_t direction,
                                           const Point& from, const Point& to) {
  if (const json::value* uv = json::member(face, "uv"); uv && uv->is_array()) {
    const json::array& list = uv->as_array();
    if (list.size() != 4) return fail(std::string(kUvInvalid));
    std::array<double, 4> rectangle{};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto number = json::as_number(list[i]);
      // The order of the values is not checked, so a rectangle may run backwards and mirror the
      // picture.
      if (!number || !std::isfinite(*number) || std::abs(*number) > kMaxUv)
        return fail(std::string(kUvOverLimit));
      rectangle[i] = *number;
    }
    return rectangle;
  }
  // v grows downwards while y grows upwards, hence 16 - y on the sides. The north face of a slab
  // from (0, 0, 0) to (16, 8, 16) gets 0, 8, 16, 16, the lower half of the texture.
  switch (direction) {
    case kWest:
      return std::array{from[2], 16 - to[1], to[2], 16 - from[1]};
    case kEast:
      return std::array{16 - to[2], 16 - to[1], 16 - from[2], 16 - from[1]};
    case kDown:
      return std::array{from[0], 16 - to[2], to[0], 16 - from[2]};
    case kUp:
      return std::array{from[0], from[2], to[0], to[2]};
    case kNorth:
      return std::array{16 - to[0], 16 - to[1], 16 - from[0], 16 - from[1]};
    default:
      return std::array{from[0], 16 - to[1], to[0], 16 - from[1]};
  }
}

// The face's "rotation" in quarter turns.
Result<std::size_t> uv_turns(const json::value& face) {
  const json::value* value = json::member(face, "rotation");
  double degrees = 0;
  if (value) {
    // Whole numbers count whether written 90 or 90.0. Negative and fractional ones leave degrees
    // at 0, so they mean no rotation and not an error.
    if (auto whole = json::as_uint(*value)) {
      degrees = static_cast<double>(*whole);
    } else if (value->is_double() && value->get_double() >= 0 &&
               std::floor(value->get_double()) == value->get_double()) {
      degrees = value->get_double();
    }
  }
  // 45 fails the remainder test and 360 the upper bound, so the result is 0 to 3.
  if (degrees > 270 || std::fmod(degrees, 90) != 0) return fail(std::string(kUvRotationInvalid));
  return static_cast<std::size_t>(degrees / 90);
}

// The uv of corner i moves to corner i + places. One place turns (0,1) (1,1) (1,0) (0,0) into
// (0,0) (0,1) (1,1) (1,0).
void rotate_right(std::array<std::array<double, 2>, 4>& uvs, std::size_t places) {
  std::array<std::array<double, 2>, 4> turned{};
  for (std::size_t i = 0; i < 4; ++i) turned[(i + places) % 4] = uvs[i];
  uvs = turned;
}

// A "#variable" reference followed through the model's texture map.
Result<std::string> texture_name(std::string text, const std::map<std::string, std::string>& map) {
  std::set<std::string> seen;
  // Text without "#" is a finished name and skips the loop. With loop = "#loop2" and loop2 =
  // "#loop", the third pass meets "loop" again and fails.
  for (std::size_t hops = 0; text.starts_with('#'); ++hops) {
    std::string variable = text.substr(1);
    if (hops >= kMaxTextureHops || !seen.insert(variable).second)
      return fail(std::string(kTextureReferenceLoop));
    auto found = map.find(variable);
    if (found == map.end()) return fail(std::string(kTextureVariableMissing));
    text = found->second;
  }
  return text;
}

}  // namespace

// The keys of one object are joined by "and", so an empty object holds. OR and AND call back into
// this function for their parts, and a condition that is not an object does not hold.
bool matches_when(const json::value& condition, const Properties& properties) {
  const json::object* object = condition.if_object();
  if (!object) return false;
  for (std::string_view key : sorted_keys(*object)) {
    const json::value& value = object->at(key);
    if (key == "OR" || key == "AND") {
      const json::array* list = value.if_array();
      if (!list) return false;
      const auto holds = [&](const json::value& part) { return matches_when(part, properties); };
      // An empty list makes OR false and AND true, as any_of and all_of define it.
      const bool ok =
          key == "OR" ? std::ranges::any_of(*list, holds) : std::ranges::all_of(*list, holds);
      if (!ok) return false;
      continue;
    }
    const auto options = json::as_text(value);
    if (!options || !property_is(properties, key, *options)) return false;
  }
  return true;
}

Result<Point> vector(const json::value* value, const Point& fallback) {
  // Absence is not an error, but a wrong shape is: a list of another length gives
  // kCoordinateInvalid, and an entry that is no number gives the over-limit error.
  if (!value || value->is_null()) return fallback;
  const json::array* list = value->if_array();
  if (!list || list->size() != 3) return fail(std::string(kCoordinateInvalid));
  Point point{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto number = json::as_number((*list)[i]);
    if (!number || !std::isfinite(*number) || std::abs(*number) > kMaxCoordinate)
      return fail(std::string(kCoordinateOverLimit));
    point[i] = *number;
  }
  return point;
}

Point variant_rotate(const Point& point, double x, double y) {
  const double t = radians(x);
  const double s = radians(y);
  // The x turn comes first: with x = 90 the top (8, 16, 8) goes to z = 8 - 8 = 0, the north side.
  const double turned_y = 8 + std::cos(t) * (point[1] - 8) + std::sin(t) * (point[2] - 8);
  const double turned_z = 8 + std::cos(t) * (point[2] - 8) - std::sin(t) * (point[1] - 8);
  // The y turn works on turned_z, not the original z; using the latter would lose the x turn. With
  // y = 90 the north point (8, 8, 0) goes to x = 16, east.
  return {8 + std::cos(s) * (point[0] - 8) - std::sin(s) * (turned_z - 8), turned_y,
          8 + std::cos(s) * (turned_z - 8) + std::sin(s) * (point[0] - 8)};
}

// Turns a point one unit from the centre and reads the direction back from where it lands. Up with
// x = 90 starts at (8, 9, 8) and ends at z = 7, so axis 2 on the negative side gives 4, north.
std::uint8_t direction_after(std::uint8_t direction, double x, double y) {
  Point outside{8, 8, 8};
  outside[direction / 2] += direction % 2 == 0 ? -1 : 1;
  const Point turned = variant_rotate(outside, x, y);
  std::size_t axis = 0;
  // After quarter turns one offset is about 1 and the others are rounding noise, so comparing
  // sizes is needed where a test for exactly zero would not do.
  for (std::size_t i = 1; i < 3; ++i)
    if (std::abs(turned[i] - 8) >= std::abs(turned[axis] - 8)) axis = i;
  return static_cast<std::uint8_t>(2 * axis + (turned[axis] > 8 ? 1 : 0));
}

// Both caches use the name as written, so "block/x" and "minecraft:block/x" are separate entries.
// Known names are answered before the limit is tested and keep working once the table is full.
Result<std::uint32_t> Baker::texture(const std::string& name) {
  if (auto known = indices_.find(name); known != indices_.end()) return known->second;
  if (auto failed = failed_.find(name); failed != failed_.end()) return fail(failed->second);
  if (textures_.size() >= kMaxTextures) return fail(std::string(kTooManyTextures));
  // The lambda catches the early returns of the KS_TRY_ASSIGN steps in loaded, so that a failure
  // can be recorded below before texture returns.
  auto loaded = [&]() -> Result<Texture> {
    KS_TRY_ASSIGN(std::string path, location(name, "textures", "png"));
    KS_TRY_ASSIGN(std::string png, assets_.read(path, kTextureFileLimit));
    return texture_from_png(png);
  }();
  if (!loaded) {
    // The error is copied into the cache before the next line moves it out.
    failed_.emplace(name, loaded.error());
    return fail(std::move(loaded).error());
  }
  textures_.push_back(std::move(*loaded));
  const auto index = static_cast<std::uint32_t>(textures_.size() - 1);
  indices_.emplace(name, index);
  return index;
}

// Shares indices_ with the loaded textures, so the picture is added once and later calls return
// its index. It has no failure path, so a face can rely on getting a texture.
std::uint32_t Baker::missing_texture() {
  const std::string name(kMissingTextureName);
  if (auto known = indices_.find(name); known != indices_.end()) return known->second;
  textures_.push_back(missing_texture_picture());
  const auto index = static_cast<std::uint32_t>(textures_.size() - 1);
  indices_.emplace(name, index);
  return index;
}

// Appends to baked, which bake_models shares among the state's models. An error can leave some
// faces behind; bake_models then discards the whole result.
Result<void> Baker::bake_variant(const json::value& variant, Baked& baked) {
  const auto model_name = json::text_member(variant, "model");
  if (!model_name) return fail(std::string(kVariantWithoutModel));
  std::vector<std::string> chain;
  KS_TRY_ASSIGN(Model model, assets_.model(std::string(*model_name), chain));
  KS_TRY_ASSIGN(const double x, state_angle(variant, "x"));
  KS_TRY_ASSIGN(const double y, state_angle(variant, "y"));
  const bool uvlock = json::bool_member(variant, "uvlock").value_or(false);
  // Brings the angle into 0 to 270 before dividing: -90 becomes 270 and so 3 turns, and 360
  // becomes 0. state_angle has already ensured a multiple of 90.
  const std::size_t lock_turns =
      static_cast<std::size_t>(((static_cast<long long>(y) % 360 + 360) % 360) / 90);

  for (const json::value& element : *model.elements) {
    KS_TRY_ASSIGN(const Point from, vector(json::member(element, "from"), Point{0, 0, 0}));
    KS_TRY_ASSIGN(const Point to, vector(json::member(element, "to"), Point{16, 16, 16}));
    // An element that is flat or reversed on any axis is skipped without an error. A model made up
    // of such planes ends with no faces and becomes the fallback cube.
    if (!(from[0] < to[0] && from[1] < to[1] && from[2] < to[2])) continue;
    KS_TRY_ASSIGN(const ElementRotation rotation, element_rotation(element));
    const json::value* faces = json::member(element, "faces");

    // To hide its neighbours an element must fill the cell unturned and have six faces with opaque
    // textures. The state's rotation does not matter, as quarter turns map the cube onto itself.
    bool whole_cube = from == Point{0, 0, 0} && to == Point{16, 16, 16} && rotation.angle == 0;
    for (std::uint8_t direction = 0; direction < kDirections; ++direction) {
      const json::value* face = faces ? json::member(*faces, kFaceNames[direction]) : nullptr;
      if (!face) {
        whole_cube = false;
        continue;
      }
      const auto texture_text = json::text_member(*face, "texture");
      if (!texture_text) return fail(std::string(kFaceWithoutTexture));
      // An unresolved variable fails the whole state, whereas a resolved name whose picture cannot
      // be loaded costs just this face its texture.
      KS_TRY_ASSIGN(std::string name, texture_name(std::string(*texture_text), *model.textures));

      BakedFace baked_face;
      if (auto index = texture(name)) {
        baked_face.texture = *index;
      } else {
        baked_face.texture = missing_texture();
        ++fallbacks_;
      }
      if (!textures_[baked_face.texture].opaque) whole_cube = false;

      // The table's corners choose between from and to on each axis. The element's turn must
      // precede the state's, because its axis and origin are given in the unturned model; dividing
      // by 16 comes last, as both turns work in model units.
      for (std::size_t c = 0; c < 4; ++c) {
        Point corner;
        for (std::size_t axis = 0; axis < 3; ++axis)
          corner[axis] = from[axis] + kFaces[direction].corners[c][axis] * (to[axis] - from[axis]);
        if (rotation.angle != 0) corner = rotate_in_element(corner, rotation);
        corner = variant_rotate(corner, x, y);
        for (double& coordinate : corner) coordinate /= 16;
        baked_face.corners[c] = corner;
      }

      KS_TRY_ASSIGN(const auto rectangle, uv_rectangle(*face, direction, from, to));
      // Corner 0 takes the first u with the second v, the lower edge of the picture. The full
      // rectangle 0, 0, 16, 16 gives (0,1) (1,1) (1,0) (0,0).
      const auto [ua, va, ub, vb] = rectangle;
      baked_face.uvs = {
          {{ua / 16, vb / 16}, {ub / 16, vb / 16}, {ub / 16, va / 16}, {ua / 16, va / 16}}};
      KS_TRY_ASSIGN(const std::size_t turns, uv_turns(*face));
      rotate_right(baked_face.uvs, turns);
      // The lock turns the uvs of the up face alone, by the state's y rotation, on top of the
      // face's own rotation.
      if (uvlock && direction == kUp) rotate_right(baked_face.uvs, lock_turns);

      // The hiding neighbour follows the state's rotation but not the element's.
      if (const auto cull = json::text_member(*face, "cullface")) {
        if (const auto cull_direction = direction_named(*cull)) {
          baked_face.culls = true;
          baked_face.cull_direction = direction_after(*cull_direction, x, y);
        }
      }
      // Light depends on where the face points after the state's rotation: an up face with x = 90
      // is shaded as a north one.
      baked_face.shade = kFaces[direction_after(direction, x, y)].shade;
      baked_face.tinted = json::member(*face, "tintindex") != nullptr;

      // The count runs over all models of the state, so several multipart entries share one limit;
      // the 1,537th face fails the state.
      if (baked.faces.size() >= kMaxStateFaces) return fail(std::string(kModelsTooComplex));
      baked.faces.push_back(baked_face);
    }
    if (whole_cube) baked.opaque = true;
  }
  return {};
}

// The variants collected here are pointers into states, so that document has to live until the
// last one is baked.
Result<Baked> Baker::bake_models(const std::string& block, const Properties& properties) {
  KS_TRY_ASSIGN(std::string path, location(block, "blockstates", "json"));
  KS_TRY_ASSIGN(json::value states, assets_.json(path));

  std::vector<const json::value*> variants;
  if (const json::object* table = json::object_member(states, "variants")) {
    // The first match in sorted order ends the search. The empty key sorts first, so where present
    // it wins over more specific ones.
    for (std::string_view key : sorted_keys(*table)) {
      if (!variant_key_matches(key, properties)) continue;
      variants.push_back(&first_choice(table->at(key)));
      break;
    }
  }
  if (const json::array* parts = json::array_member(states, "multipart")) {
    // Entries beyond the limit are ignored without an error.
    const std::size_t count = std::min(parts->size(), kMaxMultipartEntries);
    for (std::size_t i = 0; i < count; ++i) {
      const json::value& part = (*parts)[i];
      if (!part.is_object()) continue;
      const json::value* when = json::member(part, "when");
      if (when && !matches_when(*when, properties)) continue;
      // Without "apply" the entry names no model, and the state fails below.
      static const json::value kNothing;
      const json::value* apply = json::member(part, "apply");
      // kNothing is static because its address is kept in variants after this iteration ends.
      variants.push_back(apply ? &first_choice(*apply) : &kNothing);
    }
  }
  if (variants.empty()) return fail(std::string(kNoMatchingVariant));

  Baked baked;
  baked.name = block;
  for (const json::value* variant : variants) KS_TRY(bake_variant(*variant, baked));
  // Returning an error here makes bake choose the cube instead of an invisible block.
  if (baked.faces.empty()) return fail(std::string(kNothingStatic));
  return baked;
}

// Counts one fallback for the state, whether or not the block's own texture can be loaded.
Baked Baker::fallback_cube(const std::string& block) {
  ++fallbacks_;
  Baked baked;
  baked.name = block;
  std::string name = block;
  // Turns "minecraft:stone" into "minecraft:block/stone".
  name.insert(name.find(':') + 1, "block/");
  std::uint32_t index = 0;
  if (auto loaded = texture(name))
    index = *loaded;
  else
    index = missing_texture();
  baked.opaque = textures_[index].opaque;
  for (std::uint8_t direction = 0; direction < kDirections; ++direction) {
    BakedFace face;
    // Each side lies on the cell's boundary, so the neighbour in its own direction can hide it.
    face.culls = true;
    face.cull_direction = direction;
    for (std::size_t c = 0; c < 4; ++c)
      for (std::size_t axis = 0; axis < 3; ++axis)
        face.corners[c][axis] = kFaces[direction].corners[c][axis];
    face.uvs = {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}};
    face.texture = index;
    face.shade = kFaces[direction].shade;
    baked.faces.push_back(face);
  }
  return baked;
}

// Has no failure path: the reason bake_models gives is dropped, and the caller sees it just as a
// raised fallback count.
Baked Baker::bake(std::string_view palette_name) {
  auto [block, properties] = split_state(palette_name);
  auto baked = bake_models(block, properties);
  if (baked) return std::move(*baked);
  return fallback_cube(block);
}

}  // namespace worlds::schematics
