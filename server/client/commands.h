// The desktop client's 23 commands: the dispatcher, the handlers, and the
// change tracking that fills the pending changes of the other sessions on a
// book and knocks at their notification ports.
#pragma once

#include <cstdint>

#include "server/core/fallible.h"
#include "server/core/request.h"

namespace voxal {

struct AbookData;
struct Installation;
struct LogonHandle;

// Runs the handler of a validated client request: 0 when its answer is
// queued, -1 when sending failed, else a status code for SendError.
int execute_client_command(Request& request);

// The size of the READABOOK result data of a book.
size_t readabook_data_size(const AbookData& book, const Installation& installation);
// Writes the READABOOK result data (readabook_data_size bytes) to out.
void write_readabook_data(const AbookData& book, const Installation& installation, int32_t permission, char* out);
// The same into a vector; false on memory exhaustion.
bool build_readabook_data(const AbookData& book, const Installation& installation, int permission, ByteVector& out);

// Index of the contact with this ID, or -1.
int find_contact_index(const AbookData& book, int32_t id);

}  // namespace voxal
