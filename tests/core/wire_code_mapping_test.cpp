// A library error's kind alone decides the wire code: a text that happens to
// hold another code's words must not move an answer to that code, and the
// message reaches the client unchanged.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/method_support.h"

namespace kelvra {
namespace {

// One row of a mapping table: an error of this kind with this text must answer this code. As a
// template it serves several error enums with the same check.
template <class Kind>
struct KindCase {
    Kind kind;
    std::string text;
    const char* code;
};

// Each case's error through `map`: the table's code, the text unchanged.
template <class Kind, class Map>
void expect_codes(const std::vector<KindCase<Kind>>& cases, Map map) {
    for (const KindCase<Kind>& c : cases) {
        // Many rows share the text "reworded", so on a failure the expected code, more than this
        // trace, tells which row it was.
        SCOPED_TRACE(c.text);
        const CoreError answer = map(KindedError<Kind>(c.kind, c.text));
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.text);
    }
}

// The rows pull kind and text apart both ways. A conflict whose text lacks the marker still
// answers TASK_REVISION_CONFLICT, while kOther with REVISION_CONFLICT in its text gets the
// fallback the caller passed, TASK_UPDATE_FAILED. A mapping that searched the text would fail on
// both.
TEST(WireCodeMapping, TaskChangeKindDecidesTheCode) {
    // The enum has to be named here, because the compiler cannot deduce Kind from a braced list.
    expect_codes<TaskChangeErrorKind>(
        {
            {TaskChangeErrorKind::kRevisionConflict, "REVISION_CONFLICT expected=1 actual=2",
             "TASK_REVISION_CONFLICT"},
            {TaskChangeErrorKind::kRevisionConflict, "reworded: the task moved on",
             "TASK_REVISION_CONFLICT"},
            {TaskChangeErrorKind::kOther, "GRANT_REVISION_CONFLICT expected=1 actual=2",
             "TASK_UPDATE_FAILED"},
            {TaskChangeErrorKind::kOther, "REVISION_CONFLICT in a disk error text",
             "TASK_UPDATE_FAILED"},
        },
        [](const auto& error) { return task_store_error(error, "TASK_UPDATE_FAILED"); });
}

// The named kinds answer fixed codes and only kOther takes the caller's fallback. A lack of
// descriptors has a code of its own, so that it is not reported as a denied transition.
TEST(WireCodeMapping, GrantLookupKindDecidesTheCode) {
    expect_codes<GrantLookupErrorKind>(
        {
            {GrantLookupErrorKind::kRevisionConflict, "GRANT_REVISION_CONFLICT expected=1 actual=2",
             "GRANT_REVISION_CONFLICT"},
            {GrantLookupErrorKind::kRevisionConflict, "reworded", "GRANT_REVISION_CONFLICT"},
            {GrantLookupErrorKind::kNotActive, "workspace grant is not active", "GRANT_NOT_ACTIVE"},
            {GrantLookupErrorKind::kOutOfDescriptors,
             "cannot canonicalize workspace root: Too many open files", "CORE_OUT_OF_DESCRIPTORS"},
            {GrantLookupErrorKind::kOther, "GRANT_REVISION_CONFLICT in a folder name",
             "TASK_TRANSITION_DENIED"},
        },
        [](const auto& error) { return grant_lookup_error(error, "TASK_TRANSITION_DENIED"); });
}

// The fallback passed here is a code that no named kind answers, so seeing it proves that the
// fallback was taken. The last row's text spells a real code in full and must still get the
// fallback.
TEST(WireCodeMapping, SessionKindDecidesTheCode) {
    expect_codes<SessionErrorKind>(
        {
            {SessionErrorKind::kNotFound, "reworded", "EXECUTOR_SESSION_NOT_FOUND"},
            {SessionErrorKind::kOwnerMismatch, "reworded", "EXECUTOR_SESSION_OWNER_MISMATCH"},
            {SessionErrorKind::kTaskRevisionMismatch, "reworded",
             "EXECUTOR_SESSION_TASK_REVISION_MISMATCH"},
            {SessionErrorKind::kOwned, "reworded", "EXECUTOR_SESSION_OWNED"},
            {SessionErrorKind::kLimitReached, "reworded", "EXECUTOR_SESSION_LIMIT_REACHED"},
            {SessionErrorKind::kDurableStateMismatch, "reworded",
             "EXECUTOR_SESSION_DURABLE_STATE_MISMATCH"},
            // Words of other codes in a text of no distinguished kind.
            {SessionErrorKind::kOther, "task NOT_FOUND, OWNED by LIMIT",
             "EXECUTOR_SESSION_FALLBACK"},
            {SessionErrorKind::kOther, "EXECUTOR_SESSION_OWNER_MISMATCH",
             "EXECUTOR_SESSION_FALLBACK"},
        },
        [](const auto& error) { return session_error(error, "EXECUTOR_SESSION_FALLBACK"); });
}

// The codes for an admission error come from a table that the caller hands over, so one kind can
// answer differently for each caller: kWrongState gives EXECUTOR_SESSION_REQUIRES_READY with the
// first table and EXECUTOR_SUCCESS_REQUIRES_RUNNING with the second.
TEST(WireCodeMapping, AdmissionKindDecidesTheCode) {
    // This table leaves notReadOnly unset and the next one leaves revisionConflict unset. A kind
    // without a code in the table must answer the table's `other`, which the kNotReadOnly row for
    // `session` and the kRevisionConflict row for `success` check.
    const AdmissionCodes session{.revisionConflict = "TASK_REVISION_CONFLICT",
                                 .wrongState = "EXECUTOR_SESSION_REQUIRES_READY",
                                 .other = "EXECUTOR_SESSION_ADMISSION_DENIED"};
    const AdmissionCodes success{.wrongState = "EXECUTOR_SUCCESS_REQUIRES_RUNNING",
                                 .notReadOnly = "EXECUTOR_SUCCESS_NOT_READ_ONLY",
                                 .other = "EXECUTOR_SUCCESS_ADMISSION_DENIED"};
    // Each row also picks its table, which expect_codes has no place for, so this test has its own
    // row type and loop.
    struct Case {
        const AdmissionCodes* codes;
        AdmissionErrorKind kind;
        std::string text;
        const char* code;
    };
    const Case cases[] = {
        {&session, AdmissionErrorKind::kRevisionConflict, "reworded", "TASK_REVISION_CONFLICT"},
        {&session, AdmissionErrorKind::kWrongState, "reworded", "EXECUTOR_SESSION_REQUIRES_READY"},
        {&session, AdmissionErrorKind::kNotReadOnly, "reworded",
         "EXECUTOR_SESSION_ADMISSION_DENIED"},
        // A grant refusal that names a capability spelled like a marker.
        {&session, AdmissionErrorKind::kOther,
         "verified active grant does not admit task capability: REQUIRES_READY",
         "EXECUTOR_SESSION_ADMISSION_DENIED"},
        {&session, AdmissionErrorKind::kOther, "GRANT_REVISION_CONFLICT expected=1 actual=2",
         "EXECUTOR_SESSION_ADMISSION_DENIED"},
        {&success, AdmissionErrorKind::kWrongState, "reworded",
         "EXECUTOR_SUCCESS_REQUIRES_RUNNING"},
        {&success, AdmissionErrorKind::kNotReadOnly, "reworded", "EXECUTOR_SUCCESS_NOT_READ_ONLY"},
        {&success, AdmissionErrorKind::kRevisionConflict, "reworded",
         "EXECUTOR_SUCCESS_ADMISSION_DENIED"},
        {&success, AdmissionErrorKind::kOther, "READ_ONLY_CAPABILITIES REQUIRES_RUNNING",
         "EXECUTOR_SUCCESS_ADMISSION_DENIED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CoreError answer =
            admission_error(KindedError<AdmissionErrorKind>(c.kind, c.text), *c.codes);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.text);
    }
}

// This error carries a reason code beside its text, and the kind decides whether that reason code
// counts. Only a guard's refusal passes it on; the other two kinds answer a fixed code even when
// the field is filled, as the fourth row does with PATH_BOUNDARY_DENIED.
TEST(WireCodeMapping, ContextPathKindDecidesTheCode) {
    struct Case {
        ContextPathError error;
        const char* code;
    };
    // The inner braces hold the kind, the reason code and the text, in that order; the string
    // after them is the expected code.
    const Case cases[] = {
        // A refusal answers the guard's own reason code, whatever its text.
        {{ContextPathErrorKind::kGuardRefused, "PATH_BOUNDARY_DENIED", "reworded"},
         "PATH_BOUNDARY_DENIED"},
        {{ContextPathErrorKind::kGuardRefused, "PATH_SCOPE_DENIED", "EXECUTOR_CONTEXT_PATH_DENIED"},
         "PATH_SCOPE_DENIED"},
        {{ContextPathErrorKind::kNoTarget, "", "reworded"}, "EXECUTOR_CONTEXT_PATH_DENIED"},
        {{ContextPathErrorKind::kNoTarget, "PATH_BOUNDARY_DENIED", "PATH_BOUNDARY_DENIED"},
         "EXECUTOR_CONTEXT_PATH_DENIED"},
        // A guard without a descriptor to look with said nothing of the path.
        {{ContextPathErrorKind::kOutOfDescriptors, "PATH_BOUNDARY_DENIED",
          "cannot canonicalize path: Too many open files"},
         "CORE_OUT_OF_DESCRIPTORS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.text);
        const CoreError answer = context_path_error(c.error);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.error.text);
    }
}

// A step's errno decides between the Core's own failure and the step's
// code; the text is the step's either way.
TEST(WireCodeMapping, OnlyALackOfDescriptorsIsTheCoresOwnFailure) {
    // EMFILE is the process's own limit on open files and ENFILE the limit of the whole system;
    // both mean that the step never got to look. ENOMEM is a shortage too, but it keeps the step's
    // code like any other errno.
    const struct {
        int error;
        const char* code;
    } cases[] = {{EMFILE, "CORE_OUT_OF_DESCRIPTORS"},
                 {ENFILE, "CORE_OUT_OF_DESCRIPTORS"},
                 {ENOENT, "WORKSPACE_ROOT_INVALID"},
                 {EACCES, "WORKSPACE_ROOT_INVALID"},
                 {ENOMEM, "WORKSPACE_ROOT_INVALID"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The step's code and the words are the same for each row, so only the errno can change
        // the answer.
        const CoreError answer = system_failure(c.error, "WORKSPACE_ROOT_INVALID", "the words");
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, "the words");
    }
    GuardDecision refused = make_guard_decision(ApprovalClass::kForbidden, false,
                                                "INVALID_WORKSPACE_GRANT", "the reason");
    // For an ordinary refusal the caller's code is the answer, and the guard's reason code goes
    // into the message ahead of the reason, joined by a colon and a space.
    EXPECT_EQ(guard_refusal(refused, "CHECKPOINT_PATH_DENIED"),
              (CoreError{"CHECKPOINT_PATH_DENIED", "INVALID_WORKSPACE_GRANT: the reason"}));
    // The same decision with only this flag set changes both parts: the Core's code replaces the
    // caller's, and the message is the bare reason without the reason code.
    refused.outOfDescriptors = true;
    EXPECT_EQ(guard_refusal(refused, "CHECKPOINT_PATH_DENIED"),
              (CoreError{"CORE_OUT_OF_DESCRIPTORS", "the reason"}));
}

// This mapping takes no fallback from the caller, so the function itself is passed as the map.
// kFailed is the general kind: its last row has a text about a read limit and must not become
// EXECUTOR_FILE_READ_LIMIT.
TEST(WireCodeMapping, ContextFileKindDecidesTheCode) {
    expect_codes<ContextFileErrorKind>(
        {
            {ContextFileErrorKind::kFailed, "reworded", "EXECUTOR_FILE_READ_FAILED"},
            {ContextFileErrorKind::kNotFile, "reworded", "EXECUTOR_FILE_READ_NOT_FILE"},
            {ContextFileErrorKind::kTooLarge, "reworded", "EXECUTOR_FILE_READ_LIMIT"},
            {ContextFileErrorKind::kNotText, "reworded", "EXECUTOR_FILE_READ_NOT_TEXT"},
            // A system text that reads like another refusal.
            {ContextFileErrorKind::kFailed, "file exceeds 262144 byte read limit",
             "EXECUTOR_FILE_READ_FAILED"},
        },
        context_file_error);
}

// Here too the codes are fixed in the mapping. An invalid grant and a lack of descriptors answer
// codes shared with other mappings instead of an EXECUTOR_GIT one, and kReadFailed keeps its code
// even when git's text speaks of an output limit.
TEST(WireCodeMapping, GitReadKindDecidesTheCode) {
    expect_codes<GitReadErrorKind>(
        {
            {GitReadErrorKind::kReadFailed, "reworded", "EXECUTOR_GIT_READ_FAILED"},
            {GitReadErrorKind::kUnavailable, "reworded", "EXECUTOR_GIT_UNAVAILABLE"},
            {GitReadErrorKind::kOutputLimit, "reworded", "EXECUTOR_GIT_OUTPUT_LIMIT"},
            {GitReadErrorKind::kOutputNotText, "reworded", "EXECUTOR_GIT_OUTPUT_NOT_TEXT"},
            {GitReadErrorKind::kRootInvalid, "reworded", "EXECUTOR_GIT_ROOT_INVALID"},
            {GitReadErrorKind::kInvalidGrant, "reworded", "INVALID_WORKSPACE_GRANT"},
            {GitReadErrorKind::kOutOfDescriptors, "cannot canonicalize path: Too many open files",
             "CORE_OUT_OF_DESCRIPTORS"},
            // git's own complaint is outside input: it may say anything.
            {GitReadErrorKind::kReadFailed, "fatal: Git output exceeds 524288 byte limit",
             "EXECUTOR_GIT_READ_FAILED"},
        },
        git_read_error);
}

}  // namespace
}  // namespace kelvra
