// A library error's kind alone decides the wire code: a text that happens to
// hold another code's words must not move an answer to that code, and the
// message reaches the client unchanged.

#include <gtest/gtest.h>

#include <string>

#include "core/executor_context_methods.h"
#include "core/method_support.h"

namespace kelvra {
namespace {

TEST(WireCodeMapping, TaskChangeKindDecidesTheCode) {
    struct Case {
        TaskChangeErrorKind kind;
        std::string text;
        const char* code;
    };
    const Case cases[] = {
        {TaskChangeErrorKind::kRevisionConflict, "REVISION_CONFLICT expected=1 actual=2",
         "TASK_REVISION_CONFLICT"},
        {TaskChangeErrorKind::kRevisionConflict, "reworded: the task moved on",
         "TASK_REVISION_CONFLICT"},
        {TaskChangeErrorKind::kOther, "GRANT_REVISION_CONFLICT expected=1 actual=2",
         "TASK_UPDATE_FAILED"},
        {TaskChangeErrorKind::kOther, "REVISION_CONFLICT in a disk error text",
         "TASK_UPDATE_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CoreError answer = task_store_error(KindedError<TaskChangeErrorKind>(c.kind, c.text),
                                                  "TASK_UPDATE_FAILED");
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.text);
    }
}

TEST(WireCodeMapping, GrantLookupKindDecidesTheCode) {
    struct Case {
        GrantLookupErrorKind kind;
        std::string text;
        const char* code;
    };
    const Case cases[] = {
        {GrantLookupErrorKind::kRevisionConflict, "GRANT_REVISION_CONFLICT expected=1 actual=2",
         "GRANT_REVISION_CONFLICT"},
        {GrantLookupErrorKind::kRevisionConflict, "reworded", "GRANT_REVISION_CONFLICT"},
        {GrantLookupErrorKind::kNotActive, "workspace grant is not active", "GRANT_NOT_ACTIVE"},
        {GrantLookupErrorKind::kOther, "GRANT_REVISION_CONFLICT in a folder name",
         "GRANT_NOT_ACTIVE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CoreError answer =
            grant_lookup_error(KindedError<GrantLookupErrorKind>(c.kind, c.text));
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.text);
    }
}

TEST(WireCodeMapping, SessionKindDecidesTheCode) {
    struct Case {
        SessionErrorKind kind;
        std::string text;
        const char* code;
    };
    const Case cases[] = {
        {SessionErrorKind::kNotFound, "reworded", "EXECUTOR_SESSION_NOT_FOUND"},
        {SessionErrorKind::kOwnerMismatch, "reworded", "EXECUTOR_SESSION_OWNER_MISMATCH"},
        {SessionErrorKind::kTaskRevisionMismatch, "reworded",
         "EXECUTOR_SESSION_TASK_REVISION_MISMATCH"},
        {SessionErrorKind::kOwned, "reworded", "EXECUTOR_SESSION_OWNED"},
        {SessionErrorKind::kLimitReached, "reworded", "EXECUTOR_SESSION_LIMIT_REACHED"},
        {SessionErrorKind::kDurableStateMismatch, "reworded",
         "EXECUTOR_SESSION_DURABLE_STATE_MISMATCH"},
        // Words of other codes in a text of no distinguished kind.
        {SessionErrorKind::kOther, "task NOT_FOUND, OWNED by LIMIT", "EXECUTOR_SESSION_FALLBACK"},
        {SessionErrorKind::kOther, "EXECUTOR_SESSION_OWNER_MISMATCH", "EXECUTOR_SESSION_FALLBACK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CoreError answer = session_error(KindedError<SessionErrorKind>(c.kind, c.text),
                                               "EXECUTOR_SESSION_FALLBACK");
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.text);
    }
}

TEST(WireCodeMapping, AdmissionKindDecidesTheCode) {
    const AdmissionCodes session{.revisionConflict = "TASK_REVISION_CONFLICT",
                                 .wrongState = "EXECUTOR_SESSION_REQUIRES_READY",
                                 .other = "EXECUTOR_SESSION_ADMISSION_DENIED"};
    const AdmissionCodes success{.wrongState = "EXECUTOR_SUCCESS_REQUIRES_RUNNING",
                                 .notReadOnly = "EXECUTOR_SUCCESS_NOT_READ_ONLY",
                                 .other = "EXECUTOR_SUCCESS_ADMISSION_DENIED"};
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

TEST(WireCodeMapping, ContextPathKindDecidesTheCode) {
    struct Case {
        ContextPathError error;
        const char* code;
    };
    const Case cases[] = {
        // A refusal answers the guard's own reason code, whatever its text.
        {{ContextPathErrorKind::kGuardRefused, "PATH_BOUNDARY_DENIED", "reworded"},
         "PATH_BOUNDARY_DENIED"},
        {{ContextPathErrorKind::kGuardRefused, "PATH_SCOPE_DENIED", "EXECUTOR_CONTEXT_PATH_DENIED"},
         "PATH_SCOPE_DENIED"},
        {{ContextPathErrorKind::kNoTarget, "", "reworded"}, "EXECUTOR_CONTEXT_PATH_DENIED"},
        {{ContextPathErrorKind::kNoTarget, "PATH_BOUNDARY_DENIED", "PATH_BOUNDARY_DENIED"},
         "EXECUTOR_CONTEXT_PATH_DENIED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.text);
        const CoreError answer = context_path_error(c.error);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.error.text);
    }
}

TEST(WireCodeMapping, ContextFileKindDecidesTheCode) {
    struct Case {
        ContextFileErrorKind kind;
        std::string text;
        const char* code;
    };
    const Case cases[] = {
        {ContextFileErrorKind::kFailed, "reworded", "EXECUTOR_FILE_READ_FAILED"},
        {ContextFileErrorKind::kNotFile, "reworded", "EXECUTOR_FILE_READ_NOT_FILE"},
        {ContextFileErrorKind::kTooLarge, "reworded", "EXECUTOR_FILE_READ_LIMIT"},
        {ContextFileErrorKind::kNotText, "reworded", "EXECUTOR_FILE_READ_NOT_TEXT"},
        // A system text that reads like another refusal.
        {ContextFileErrorKind::kFailed, "file exceeds 262144 byte read limit",
         "EXECUTOR_FILE_READ_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CoreError answer =
            context_file_error(KindedError<ContextFileErrorKind>(c.kind, c.text));
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.text);
    }
}

TEST(WireCodeMapping, GitReadKindDecidesTheCode) {
    struct Case {
        GitReadErrorKind kind;
        std::string text;
        const char* code;
    };
    const Case cases[] = {
        {GitReadErrorKind::kReadFailed, "reworded", "EXECUTOR_GIT_READ_FAILED"},
        {GitReadErrorKind::kUnavailable, "reworded", "EXECUTOR_GIT_UNAVAILABLE"},
        {GitReadErrorKind::kOutputLimit, "reworded", "EXECUTOR_GIT_OUTPUT_LIMIT"},
        {GitReadErrorKind::kOutputNotText, "reworded", "EXECUTOR_GIT_OUTPUT_NOT_TEXT"},
        {GitReadErrorKind::kRootInvalid, "reworded", "EXECUTOR_GIT_ROOT_INVALID"},
        {GitReadErrorKind::kInvalidGrant, "reworded", "INVALID_WORKSPACE_GRANT"},
        // git's own complaint is outside input: it may say anything.
        {GitReadErrorKind::kReadFailed, "fatal: Git output exceeds 524288 byte limit",
         "EXECUTOR_GIT_READ_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CoreError answer = git_read_error(KindedError<GitReadErrorKind>(c.kind, c.text));
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.text);
    }
}

}  // namespace
}  // namespace kelvra
