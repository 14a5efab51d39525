/*
 * Binds record types to the functions that read them from JSON, through one ArgumentType
 * specialisation per record. Each read passes the value on by const reference and returns the
 * reader's Result unchanged, so the reason of a refusal survives intact. Include this before any
 * use that would instantiate ArgumentType for one of these types, since C++ requires the
 * specialisation to be declared first.
 */
#pragma once
// The records commands take as arguments, each read by its owner's reader:
// the reason of a refusal is the page door's detail, and the line door's
// sentence stays "Invalid or missing argument: {key}".

#include "core/content/catalog/catalog_search.h"
#include "core/game/launch/instance_settings_files.h"
#include "core/game/launch/launch_options.h"
#include "core/multiplayer/hosting_request.h"
#include "core/rpc/arguments.h"
#include "core/state/records.h"
#include "core/worlds/external_import/external_copy.h"
#include "core/worlds/world_jobs.h"

namespace rpc {

template <>
struct ArgumentType<game::launch::Options> {
  static Result<game::launch::Options> read(const json::value& value) {
    return game::launch::options_from_value(value);
  }
};

// A successful read is not yet acceptance: save_settings still checks and normalises the whole
// record before storing it.
template <>
struct ArgumentType<state::Settings> {
  static Result<state::Settings> read(const json::value& value) {
    return state::settings_from_value(value);
  }
};

template <>
struct ArgumentType<content::catalog::Filter> {
  static Result<content::catalog::Filter> read(const json::value& value) {
    return content::catalog::filter_from(value);
  }
};

template <>
struct ArgumentType<worlds::Request> {
  static Result<worlds::Request> read(const json::value& value) {
    return worlds::request_from_value(value);
  }
};

// Distinct from worlds::Request above; the qualified name selects the reader, so keep it written
// out.
template <>
struct ArgumentType<worlds::world_import::Request> {
  static Result<worlds::world_import::Request> read(const json::value& value) {
    return worlds::world_import::request_from_value(value);
  }
};

template <>
struct ArgumentType<game::launch::instance_content::Video> {
  static Result<game::launch::instance_content::Video> read(const json::value& value) {
    return game::launch::instance_content::video_from_value(value);
  }
};

template <>
struct ArgumentType<worlds::external_import::Request> {
  static Result<worlds::external_import::Request> read(const json::value& value) {
    return worlds::external_import::request_from(value);
  }
};

// Specialisations must sit in a namespace enclosing the primary template, so further records also
// belong inside rpc.
template <>
struct ArgumentType<multiplayer::StartRequest> {
  static Result<multiplayer::StartRequest> read(const json::value& value) {
    return multiplayer::start_request_from(value);
  }
};

}  // namespace rpc
