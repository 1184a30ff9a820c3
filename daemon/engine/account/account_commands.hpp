// The account words of the command pipe: sign in (browser or e-mailed code), cancel, sign
// out, delete the account, and the update e-mails. Each runs on its command's own thread.
#pragma once

#include <string>

#include "daemon/engine/features.hpp"

namespace veldrune {

class Account;
struct CommandArgs;
struct SignInSettings;

bool is_account_word(const std::string& word);

// The word's outcome; the account status says the rest (busy, message, code_sent_to).
FeatureOutcome run_account_word(Account& account, const SignInSettings& settings,
                                const std::string& word, const CommandArgs& args);

}  // namespace veldrune
