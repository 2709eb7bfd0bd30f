// CheckSchemaRegistered confirms at start-up that the fourteen schema files
// of the note-server API package velnor.api.v1 are in the process-wide
// generated descriptor pool, each built with its imports and its message and
// enum types.
//
// Generated code registers a file only when its object is linked in; this
// check refers to every file, so calling it also keeps all fourteen in the
// binary. Call it once from main, before any other thread runs.

#ifndef TARNWICK_APICLIENT_SCHEMA_H_
#define TARNWICK_APICLIENT_SCHEMA_H_

#include "error/error.h"

namespace tarnwick::apiclient {

// Builds every schema file in the generated pool; fails with an error that
// lists the files that are missing.
Result<void> CheckSchemaRegistered();

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_SCHEMA_H_
