// GetServerTime on the real Winsock under Wine, against the RFC 868 test server; only the
// message boxes and the system clock are recorded instead of shown and set.
#include "FakePlatform.h"
#include "PellicorDate.h"
#include "basPellicor.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace pellicor;
using namespace pellicor::testing;

namespace
{

// The listeners this suite is started with (see CMakeLists.txt).
constexpr wchar_t kFixed[] = L"127.0.10.1";   // fixed C39452A0
constexpr wchar_t kSplit[] = L"127.0.10.2";   // C39452A0 in two writes, 0.5 s apart
constexpr wchar_t kSilent[] = L"127.0.10.3";  // accepts, never answers
constexpr wchar_t kRefused[] = L"127.0.10.4"; // nobody listens
constexpr wchar_t kFlood[] = L"127.0.10.5";   // keeps sending
constexpr wchar_t kNow[] = L"127.0.10.6";     // the current time

const std::wstring kNoData = L"Keine Daten vom Server empfangen!";
// Only the fixed start of the box text: the system's text for the last error follows the line
// break, so the tests match this as a prefix with rfind(kInvalid, 0) == 0, while kNoData is
// compared whole.
const std::wstring kInvalid = L"FEHLER: Keinen gültigen Wert vom Server empfangen!\r\n";

struct Outcome
{
    DATE result;
    double seconds;
};

// The caller installs the platform first and uses a new one for each fetch, because the recorded
// boxes and clock settings add up. Errors are always shown, so a failed fetch leaves its box in
// the records.
Outcome Fetch(FakePlatform& fake, const wchar_t* server, Bool16 synchronize = kFalse)
{
    // Real elapsed time is measured here, since RecordingCalls leaves the clocks real and the fake
    // one stands still.
    const auto start = std::chrono::steady_clock::now();
    const DATE result = GetServerTime(server, synchronize, kTrue);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fake->openSockets, 0) << "every socket closed";
    return {result, took.count()};
}

TEST(Integration, AReplyGivesItsDateAndSetsTheClockWhenAsked)
{
    FakePlatform fake{RecordingCalls()};

    const Outcome got = Fetch(fake, kFixed, kTrue);

    // 0xC39452A0 is 3281277600; less 2840140800 for 1990-01-01 that leaves 441136800 s, or 5105.75
    // days, hence 18:00.
    EXPECT_EQ(Iso(got.result), "2003-12-24 18:00:00");
    EXPECT_TRUE(fake->boxes.empty());
    ASSERT_EQ(fake->clockSets.size(), 1u);
    EXPECT_EQ(fake->clockSets[0].wYear, 2003);
    EXPECT_EQ(fake->clockSets[0].wHour, 18);
    EXPECT_LT(got.seconds, 5.0);
}

TEST(Integration, TheCurrentTimeComesBackAsUtc)
{
    FakePlatform fake{RecordingCalls()};
    SYSTEMTIME utc{};
    ::GetSystemTime(&utc);
    const DATE before = DateFromParts(utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);

    const Outcome got = Fetch(fake, kNow);

    // A DATE counts days, so this allows three seconds for the fetch and for the fraction dropped
    // from the earlier reading.
    EXPECT_NEAR(got.result, before, 3.0 / 86400.0) << Iso(got.result) << " vs " << Iso(before);
    EXPECT_TRUE(fake->boxes.empty());
}

TEST(Integration, ASplitReplyEndsWithTheFirstPartAndIsInvalid)
{
    FakePlatform fake{RecordingCalls()};

    // The clock is asked for so that the empty clockSets below shows that an invalid reply never
    // reaches it.
    const Outcome got = Fetch(fake, kSplit, kTrue);

    EXPECT_EQ(got.result, kZeroDate);
    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(fake->boxes[0].text.rfind(kInvalid, 0), 0u) << "got: " << fake->boxes[0].text.size();
    EXPECT_TRUE(fake->clockSets.empty());
}

TEST(Integration, AFloodingServerEndsInAnInvalidReplyLongBeforeTheLimit)
{
    FakePlatform fake{RecordingCalls()};

    const Outcome got = Fetch(fake, kFlood, kTrue);

    EXPECT_EQ(got.result, kZeroDate);
    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(fake->boxes[0].text.rfind(kInvalid, 0), 0u);
    // Half the ten-second limit, so a pass means the reply ended the wait, not the timeout.
    EXPECT_LT(got.seconds, 5.0);
}

TEST(Integration, SilentAndRefusedServersEndAfterTheLimitWithNoData)
{
    // A refusal arrives as an error notification, which the wait ignores, so both servers take the
    // full limit.
    for (const wchar_t* server : {kSilent, kRefused})
    {
        SCOPED_TRACE(::testing::Message() << (server == kSilent ? "silent" : "refused"));
        FakePlatform fake{RecordingCalls()};

        const Outcome got = Fetch(fake, server, kTrue);

        EXPECT_EQ(got.result, kZeroDate);
        ASSERT_EQ(fake->boxes.size(), 1u);
        EXPECT_EQ(fake->boxes[0].text, kNoData);
        EXPECT_GT(got.seconds, 10.0);
        EXPECT_LT(got.seconds, 12.0);
        EXPECT_TRUE(fake->clockSets.empty());
    }
}

} // namespace
