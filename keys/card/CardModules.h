#pragma once
// The card modules of the process: the configured one (Card.module) and, when
// Card.p11kit allows, the modules registered with p11-kit, each loaded once and kept
// (a pkcs11::Module per file) until the agent stops. A module is set up again only
// when it reports that it lost its state, when its file changed, or, for a module
// whose slots are all fixed (a software token that shows tokens made or deleted only
// when it is set up again), when the readers are listed. The list of modules has a
// lock of its own, held only while modules are loaded or the list is copied; each
// module's own lock serialises the requests that use it. The PC/SC context of the
// reader probe is the process's too, with its own lock.
#include <PCSC/winscard.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keys/card/pkcs11/Module.h"

namespace harbseal {

// One loaded module.
struct CardModule {
  std::string name;  // p11-kit's name of it; empty for the configured module
  std::shared_ptr<pkcs11::Module> module;
};

// Makes sure the configured module is loaded (the search and load lines are written
// then; a module whose file changed since is loaded afresh) and, once per process
// and when Card.p11kit allows, the modules registered with p11-kit (a module that
// cannot be loaded is left out with one line; a file loaded already is not loaded
// again). Returns 0, or the token library's code of the configured module's failed
// load (0xDA000006 when the file cannot be loaded).
uint32_t ensureCardModules();

// The loaded modules, the configured one first, then p11-kit's in its order.
std::vector<CardModule> loadedCardModules();
bool configuredModuleLoaded();
bool registeredModuleLoaded();

// Sets a module that lost its state up again, under its lock. False, with one line,
// when it does not come back; it is then dropped and loaded afresh by a later request
// (the configured one) or left out (a registered one).
bool setUpAgain(const std::shared_ptr<pkcs11::Module>& module);

// For the reader list: sets up again the loaded modules whose slots are all fixed,
// so that tokens made or deleted since show. Modules with removable slots report
// their readers and cards themselves and are left as they are.
void refreshFixedSlotModules();

// At shutdown: lets go of every module (each is finalised and unloaded when the last
// request using it ends).
void unloadCardModule();

// The path the module was first loaded from; set once, never changed after.
std::string modulePath();

// Runs `call(SCARDCONTEXT)` with the process's PC/SC context (user scope), under the
// PC/SC lock; the context is made when there is none. When the call reports the
// context lost (pcscd restarted: it exits when idle and its socket starts it again),
// the context is made again and the call retried once. Returns the call's result, or
// SCardEstablishContext's when no context could be made.
LONG withPcscContext(const std::function<LONG(SCARDCONTEXT)>& call);
// True when the last attempt to make the PC/SC context found no PC/SC service.
bool pcscServiceMissing();
// Disconnects a card handle under the PC/SC lock, leaving the card as it is.
void disconnectCard(SCARDHANDLE handle);

}  // namespace harbseal
