// The handlers of the client commands, one per command code.
#pragma once

#include "server/core/request.h"

namespace voxal {

// Twenty-three handlers, one per ClientCommand code from VOXAL_CMD_LOGON (1) to
// VOXAL_CMD_GETUPDATES (23) in wire.h, declared in the same order as that enum; each receives the
// whole Request.
int execute_cmd_logon(Request& request);
int execute_cmd_logoff(Request& request);
int execute_cmd_readusers(Request& request);
int execute_cmd_adduser(Request& request);
int execute_cmd_edituser(Request& request);
int execute_cmd_deleteuser(Request& request);
int execute_cmd_getpermissions(Request& request);
int execute_cmd_setpermissions(Request& request);
int execute_cmd_newabook(Request& request);
int execute_cmd_listabooks(Request& request);
int execute_cmd_editabook(Request& request);
int execute_cmd_deleteabook(Request& request);
int execute_cmd_readabook(Request& request);
// The three contact handlers serve the commands whose command_message_size is 0, so their message
// length is not fixed; their payload starts with a ContactListHead, which kContactListMinimum
// covers.
int execute_cmd_addcontact(Request& request);
int execute_cmd_editcontact(Request& request);
int execute_cmd_deletecontact(Request& request);
int execute_cmd_addcategory(Request& request);
int execute_cmd_editcategory(Request& request);
int execute_cmd_deletecategory(Request& request);
int execute_cmd_addglobalcategory(Request& request);
int execute_cmd_editglobalcategory(Request& request);
int execute_cmd_deleteglobalcategory(Request& request);
int execute_cmd_getupdates(Request& request);

}  // namespace voxal
