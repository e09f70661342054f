// Shared set-up for the fuzz targets: a throw-away data folder with the
// default installation, the event loop, and a way to run raw bytes through
// the server's request path over a socket pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace voxal::fuzzing {

// Creates the data folder and event loop once per process.
void ensure_server_environment();
const std::string& fuzz_data_folder();
// Feeds the bytes to a new connection as if a peer sent them and closed its
// side, runs the request path to its end and drops the answer.
void run_raw_request(const uint8_t* data, size_t size);
// The same from a peer at 127.0.0.1 (CardDAV admits plain HTTP from there
// when the loopback exception is on).
void run_raw_request_from_loopback(const uint8_t* data, size_t size);

}  // namespace voxal::fuzzing
