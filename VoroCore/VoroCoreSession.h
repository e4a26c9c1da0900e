// The core session ("STRING(Core)" on the cloud network): how the cloud and the maker's apps read and
// change the configuration and enrol the controller's users. The handler itself is declared with
// the core (VoroCore_JSONMessageReceived); here are the enrolment it starts, the merge of a partial
// configuration, and the sender check that the core, the remote shell and the software update use
// before they let a request change something that only a named user may change.
#pragma once

#include <jansson.h>

#include <cstdint>

struct ComMessage;

enum
{
  VOROCORE_ENROLLMENT_STEP_MS = 2000,
  VOROCORE_RIGHTS_MAX = 2048,
};

// 1 when a verified key signed the message (wComSession_GetSigner) and the configuration's rights
// string holds an entry of that key's own granting the right at the letter position
// (RIGHTS_POSITION_LIST .. RIGHTS_POSITION_DELETE) with no entry denying it. The wildcard entry and
// the message's source value never count. Else 0.
int32_t VoroCore_SenderHasExplicitRight(const ComMessage* message, int32_t position);

// The request merged into a copy of the held configuration (members replace members, objects merge
// inside) and written: VoroCore_WriteConfig's result (0, -1, -2); -1 without an object.
int32_t VoroCore_UpdateConfig(json_t* request);

// Enrolment. A job is {"users", "owner", "_i", ...}; jobs run one at a time on the timer list, one
// new user every VOROCORE_ENROLLMENT_STEP_MS.
// Takes the job (a new reference is not added: the queue owns it from here) and starts it, or queues
// it behind the one under way. 0; -1 no job or the timer list cannot take it (the job is released).
int32_t VoroCore_StartEnrollment(json_t* job);
// One user: keys made, signed, locked and saved, link mailed, "id" set, rights noted in the job.
// 0; -1 no mail; -2 device key unusable; -3 key generation; -4 export; -5 signature; -6 passphrase;
// -7 lock; -8 the mail or the name holds characters a mail recipient cannot carry (CR, LF, "<", ">");
// -9 the private key file cannot be saved; -10 the public key file cannot be saved. On any failure
// no key files of the user are left and no mail is sent.
int32_t VoroCore_EnrollOneUser(json_t* job, json_t* user);
void VoroCore_EnrollmentSchedulerTask(void* job, uint64_t monotonicMS, uint64_t wallMS, uint64_t nextDueMS);
// Keeps the users that got an id, removes the rights and key files of users left out, turns an owner
// given as a mail address into that user's id, and merges the job's own changes into the
// configuration as it is now.
void VoroCore_FinalizeEnrollment(json_t* job);
// Jobs waiting or under way, the one under way first.
int32_t VoroCore_EnrollmentPending(void);
// Drops every job (their timers too). For the core's dispose.
void VoroCore_DisposeEnrollment(void);
// Puts the public keys of the configured users that have an id into the authentication client's key
// store, so their signed requests verify after a restart. The number added.
int32_t VoroCore_LoadUserKeys(void);

// Seams. The mail leaves through the authentication client (Auth_Client_SendMail on g_AuthClient);
// tests take it here. Same results as Auth_Client_SendMail.
typedef int32_t (*VoroCore_SendMailFn)(const char* recipient, const char* subject, const char* body);
extern VoroCore_SendMailFn g_VoroCore_SendMail;
