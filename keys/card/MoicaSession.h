#pragma once
// The card state of one request: the slots it sees and the slot it uses, what the
// tokens said of themselves, the readers it listed, and its PKCS#11 session with the
// login. It holds the lock of the slot's module only while a session is open (from a
// login to its logout, or while the card's objects are read), never while the user is
// asked for a PIN; two requests for cards of different modules never wait for each
// other.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keys/card/CardSlots.h"
#include "keys/card/ReaderList.h"
#include "keys/card/pkcs11/Session.h"
#include "keys/card/pkcs11/TokenFailure.h"
#include "keys/guard/PinOutcome.h"

namespace harbseal {

// Callers pair every Login with a Logout and every LoginNoPin with a LogoutNoPin
// (CardSessionGuards.h); whatever is left open is closed when the session goes.
class MoicaSession {
 public:
  // The card's verdict on a PIN goes to `pinTries` when given.
  explicit MoicaSession(PinTries* pinTries = nullptr);
  // Ends whatever login and session are open (never throws) and writes the closing
  // line.
  ~MoicaSession();
  MoicaSession(const MoicaSession&) = delete;
  MoicaSession& operator=(const MoicaSession&) = delete;

  // Binds the session to a slot (a reader position; -1 for none). The first call
  // makes sure the card modules are loaded: "ES0008" is thrown when the configured
  // one cannot be loaded for a slot other than -1 and no other module is.
  void Open(int slotNumber);
  // Logs in with the PIN; nested calls are counted and do not ask the card again. A
  // refused PIN throws the card's code after its error line. On a reader with a PIN
  // pad the PIN given is not used: the user types it on the reader, while the notice
  // (setPinPadNotice) shows. The module stays locked until the last Logout.
  void Login(const std::string& pin);
  // Opens a card session without logging in, enough to read certificates. Returns
  // the token library's code (0 = success).
  int LoginNoPin();
  // Ends one Login; the last one logs out and closes the card session.
  void Logout(const std::string& pin);
  // Closes the session LoginNoPin opened.
  void LogoutNoPin();

  // The token's PKCS#11 flags at the bound slot; 0 when they cannot be read.
  uint32_t tokenFlags();
  // The reader's own keypad takes the PIN (CKF_PROTECTED_AUTHENTICATION_PATH).
  bool onPinPad() { return (tokenFlags() & CKF_PROTECTED_AUTHENTICATION_PATH) != 0; }
  // What is shown while a PIN pad login waits for the user: the returned handle
  // keeps it on screen (null: nothing shown).
  void setPinPadNotice(std::function<std::shared_ptr<void>()> notice) { pinPadNotice_ = std::move(notice); }

  int loginCount() const { return loginCount_; }
  int slotNumber() const { return slotNumber_; }

  // The slots of every loaded module, read once per request (again when `readAgain`).
  // A module that reports it lost its state is set up again and asked once more.
  // Returns the token library's code of the configured module's read (a registered
  // module whose slots cannot be read is left out with one line); more than ten
  // slots of one module do not fit (0xDA000150).
  uint32_t readSlots(std::vector<CardSlot>& slots, bool readAgain = false);
  // The slot at a reader position, which becomes the request's; a position outside
  // the list gives the marked CKR_SLOT_ID_INVALID.
  uint32_t slotAt(int position, CardSlot& slot);
  const CardSlot& selected() const { return selected_; }

  // What the token in a slot says of itself, read once per request (again after a
  // login, which changes its PIN counters).
  TokenRead tokenRead(const CardSlot& slot);
  void forgetTokenReads() { tokenReads_.clear(); }

  // The open PKCS#11 session of a Login or LoginNoPin; null when none is open.
  pkcs11::Session* cardSession() { return session_.get(); }
  // The selected module's lock, for card work outside a session (reads of the slot
  // list and the tokens).
  std::unique_lock<std::recursive_mutex> useModule(const CardSlot& slot);

  // The readers this request listed (buildReaderList).
  ReaderList& readers() { return readers_; }
  bool readersListed() const { return readersListed_; }
  void setReadersListed() { readersListed_ = true; }

  // Notes a failure a module reported: a module that lost its state, or whose token,
  // slot or session went away, is set up again when the request ends, so that the
  // next request reads its slots afresh.
  void noteFailure(const pkcs11::TokenFailure& failure, const CardSlot& slot);

 private:
  // Opens the session on the selected slot, taking its module's lock.
  void openSession();
  void closeSession() noexcept;

  bool opened_ = false;
  int loginCount_ = 0;
  int slotNumber_ = -1;
  PinTries* pinTries_ = nullptr;
  std::function<std::shared_ptr<void>()> pinPadNotice_;

  std::vector<CardSlot> slots_;
  bool slotsRead_ = false;
  CardSlot selected_;
  std::vector<TokenRead> tokenReads_;
  ReaderList readers_;
  bool readersListed_ = false;
  std::vector<std::shared_ptr<pkcs11::Module>> toSetUp_;

  // Declared last: the session is closed before the module's lock is let go.
  std::unique_lock<std::recursive_mutex> use_;
  std::unique_ptr<pkcs11::Session> session_;
};

// The error line and code of a refused login: the one table from the card's answer
// (the login's result, the card's status word, the token's flags read after the
// refusal) to the agent's codes. Throws the code.
[[noreturn]] void failLogin(uint32_t result, uint32_t deviceError, uint32_t tokenFlags = 0);

}  // namespace harbseal
