// A library error's kind alone decides the wire code: a text that happens to
// hold another code's words must not move an answer to that code, and the
// message reaches the client unchanged.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kelvra
