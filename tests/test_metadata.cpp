// The EC2, Google and Oracle metadata fetches against a loopback stand-in
// for each service: answers, cuts, failures, endpoint overrides, the EC2
// session-token and Oracle v2 fallbacks, and the Oracle time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "adapters/ZTLibCurl.h"
#include "ZTVMDetect.h"
#include "fakes/FakeCloud.h"
#include "fakes/MetadataServer.h"

namespace {

using testsupport::LogCapture;
using testsupport::MetadataServer;
using testsupport::Route;
using testsupport::ScopedEnv;
using std::chrono::milliseconds;
using Method = void (ZTVMDetect::*)(std::string&);

constexpr const char* kFnEc2Uuid = "void ZTVMDetect::GetLocalVMUUIDFromAmazon(std::string&)";
constexpr const char* kFnEc2Zone = "void ZTVMDetect::GetLocalVMHostNameFromAmazon(std::string&)";
constexpr const char* kFnGceUuid = "void ZTVMDetect::GetLocalVMUUIDFromGoogleCloud(std::string&)";
constexpr const char* kFnGceProject =
    "void ZTVMDetect::GetLocalVMProjectIdFromGoogleCloud(std::string&)";
constexpr const char* kFnGceZone = "void ZTVMDetect::GetLocalVMHostNameFromGoogleCloud(std::string&)";
constexpr const char* kFnOci = "void ZTVMDetect::GetLocalVMUUIDFromOCI(std::string&)";

constexpr const char* kEc2Id = "/latest/meta-data/instance-id";
constexpr const char* kEc2Zone = "/latest/meta-data/placement/availability-zone";
constexpr const char* kEc2Token = "/latest/api/token";
constexpr const char* kGceId = "/computeMetadata/v1/instance/id";
constexpr const char* kGceProject = "/computeMetadata/v1/project/project-id";
constexpr const char* kGceZone = "/computeMetadata/v1/instance/zone";
constexpr const char* kOciV1 = "/opc/v1/instance/";
constexpr const char* kOciV2 = "/opc/v2/instance/";

constexpr const char* kSend = "Failed to send curl request";
constexpr const char* kUntouched = "caller's value";

std::string Data(const char* name) {
    const std::string text = testsupport::ReadFile(testsupport::DataPath(std::string("metadata/") + name));
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

using testsupport::SecondsSince;

using testsupport::Errors;
using testsupport::ExpectOneError;
using testsupport::FakeCloud;
using testsupport::FaultGuard;

// Configuration file of the test's own, absent until written.
class Metadata : public ::testing::Test {
protected:
    Metadata() : m_config("VMDETECT_CONFIG", m_dir.file("vmdetect.conf").c_str()) {}
    void WriteConfig(const std::string& text) {
        testsupport::WriteFile(m_dir.file("vmdetect.conf"), text);
    }
    void RemoveConfig() { std::remove(m_dir.file("vmdetect.conf").c_str()); }

    ZTVMDetect detector;

private:
    testsupport::TempDir m_dir;
    ScopedEnv m_config;
};

// ---------------------------------------------------------------- EC2

TEST_F(Metadata, Ec2AnswersAreTakenAsTheyCome) {
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        Method method;
        std::string before;
        std::string after;
    };
    const std::string id = Data("ec2-meta-data-instance-id-1.txt");
    const std::string zone = Data("ec2-meta-data-placement-availability-zone-1.txt");
    const Case cases[] = {
        {"captured id", kEc2Id, id, &ZTVMDetect::GetLocalVMUUIDFromAmazon, "", id},
        {"id with line end kept", kEc2Id, "i-0abc\n", &ZTVMDetect::GetLocalVMUUIDFromAmazon, "old",
         "i-0abc\n"},
        {"id up to a NUL", kEc2Id, std::string("i-1\0tail", 8),
         &ZTVMDetect::GetLocalVMUUIDFromAmazon, "", "i-1"},
        {"captured zone", kEc2Zone, zone, &ZTVMDetect::GetLocalVMHostNameFromAmazon, "", zone},
        {"captured region", kEc2Zone, zone, &ZTVMDetect::GetLocalVMDataCenterNameFromAmazon, "",
         "eu-central-1"},
        {"zone us-east-1a", kEc2Zone, "us-east-1a", &ZTVMDetect::GetLocalVMHostNameFromAmazon, "",
         "us-east-1a"},
        {"region us-east-1", kEc2Zone, "us-east-1a",
         &ZTVMDetect::GetLocalVMDataCenterNameFromAmazon, "", "us-east-1"},
        {"one-character zone", kEc2Zone, "a", &ZTVMDetect::GetLocalVMDataCenterNameFromAmazon, "x",
         ""},
        {"empty answer", kEc2Zone, "", &ZTVMDetect::GetLocalVMDataCenterNameFromAmazon, "xyz", ""},
    };
    for (const Case& c : cases) {
        LogCapture log(4);
        FakeCloud cloud;
        cloud.server.On(Route::Get(c.path).Body(c.body));
        std::string output = c.before;
        (detector.*c.method)(output);
        EXPECT_EQ(output, c.after) << c.name;
        // The old form: one plain GET and nothing else.
        EXPECT_EQ(cloud.server.requests().size(), 1u) << c.name;
        EXPECT_TRUE(Errors(log).empty()) << c.name;
    }
}

TEST_F(Metadata, Ec2FailuresLeaveTheOutputAndLogOnce) {
    struct Case {
        const char* name;
        Route route;
        double atMost;
    };
    const Case cases[] = {
        {"404", Route::Get(kEc2Id).Status(404).Body("not found"), 2},
        {"500", Route::Get(kEc2Id).Status(500).Body("oops"), 2},
        {"302", Route::Get(kEc2Id).Status(302).Header("Location", "/elsewhere"), 2},
        {"403", Route::Get(kEc2Id).Status(403), 2},
        {"over 64 KiB", Route::Get(kEc2Id).Body(std::string(70 * 1024, 'i')), 2},
        {"never answers", Route::Get(kEc2Id).Hang(), 5},
    };
    for (const Case& c : cases) {
        LogCapture log(4);
        FakeCloud cloud;
        cloud.server.On(c.route);
        std::string output = kUntouched;
        const auto start = std::chrono::steady_clock::now();
        detector.GetLocalVMUUIDFromAmazon(output);
        EXPECT_LE(SecondsSince(start), c.atMost) << c.name;
        EXPECT_EQ(output, kUntouched) << c.name;
        ExpectOneError(log, kFnEc2Uuid, kSend, c.name);
        EXPECT_EQ(cloud.server.requests().size(), 1u) << c.name;  // no retry, no redirect
    }
}

TEST_F(Metadata, UnreachableEc2GivesOneErrorPerCall) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
    ScopedEnv endpoint("AWS_EC2_METADATA_SERVICE_ENDPOINT", closed.c_str());
    struct Case {
        Method method;
        const char* function;  // the region logs under the zone fetch
    };
    const Case cases[] = {{&ZTVMDetect::GetLocalVMUUIDFromAmazon, kFnEc2Uuid},
                          {&ZTVMDetect::GetLocalVMHostNameFromAmazon, kFnEc2Zone},
                          {&ZTVMDetect::GetLocalVMDataCenterNameFromAmazon, kFnEc2Zone}};
    for (const Case& c : cases) {
        LogCapture log(0);
        std::string output;
        (detector.*c.method)(output);
        EXPECT_EQ(output, "");
        ExpectOneError(log, c.function, kSend, c.function);
    }
    // A caller's value is shortened by the region step all the same.
    std::string region = "us-east-1a";
    detector.GetLocalVMDataCenterNameFromAmazon(region);
    EXPECT_EQ(region, "us-east-1");
}

TEST_F(Metadata, Ec2DisabledSendsNothing) {
    struct Case {
        const char* value;
        bool disabled;
    };
    const Case cases[] = {{"true", true},  {"TRUE", true},  {"True", true}, {"false", false},
                          {"1", false},    {"yes", false},  {"", false},    {" true", false}};
    for (const Case& c : cases) {
        LogCapture log(4);
        FakeCloud cloud;
        cloud.server.On(Route::Get(kEc2Id).Body("i-1"));
        ScopedEnv disabled("AWS_EC2_METADATA_DISABLED", c.value);
        std::string output = kUntouched;
        detector.GetLocalVMUUIDFromAmazon(output);
        if (c.disabled) {
            EXPECT_EQ(output, kUntouched) << c.value;
            EXPECT_TRUE(cloud.server.requests().empty()) << c.value;
            ExpectOneError(log, kFnEc2Uuid, kSend, c.value);
        } else {
            EXPECT_EQ(output, "i-1") << c.value;
            EXPECT_EQ(cloud.server.requests().size(), 1u) << c.value;
        }
    }
}

TEST_F(Metadata, ProxyVariablesAreIgnored) {
    LogCapture log(4);
    FakeCloud cloud;
    MetadataServer proxy;
    cloud.server.On(Route::Get(kEc2Id).Body("i-direct"));
    ScopedEnv http("http_proxy", proxy.url().c_str());
    ScopedEnv upper("HTTP_PROXY", proxy.url().c_str());
    ScopedEnv all("ALL_PROXY", proxy.url().c_str());
    std::string output;
    detector.GetLocalVMUUIDFromAmazon(output);
    EXPECT_EQ(output, "i-direct");
    EXPECT_TRUE(proxy.requests().empty());
}

// ---------------------------------------------------------------- endpoints

TEST_F(Metadata, MalformedOverridesFailWithoutFallingBack) {
    struct Case {
        const char* variable;
        const char* value;
        Method method;
        const char* function;
    };
    const char* kEc2 = "AWS_EC2_METADATA_SERVICE_ENDPOINT";
    const char* kGce = "GCE_METADATA_HOST";
    const char* kOci = "VMDETECT_OCI_METADATA_ENDPOINT";
    const Method ec2 = &ZTVMDetect::GetLocalVMUUIDFromAmazon;
    const Method gce = &ZTVMDetect::GetLocalVMUUIDFromGoogleCloud;
    const Method oci = &ZTVMDetect::GetLocalVMUUIDFromOCI;
    const Case cases[] = {
        {kEc2, "", ec2, kFnEc2Uuid},
        {kEc2, "127.0.0.1:80", ec2, kFnEc2Uuid},
        {kEc2, "https://127.0.0.1", ec2, kFnEc2Uuid},
        {kEc2, "ftp://127.0.0.1", ec2, kFnEc2Uuid},
        {kEc2, "http://", ec2, kFnEc2Uuid},
        {kEc2, "http://:80", ec2, kFnEc2Uuid},
        {kEc2, "http://127.0.0.1:0", ec2, kFnEc2Uuid},
        {kEc2, "http://127.0.0.1:65536", ec2, kFnEc2Uuid},
        {kEc2, "http://127.0.0.1:8o", ec2, kFnEc2Uuid},
        {kEc2, "http://127.0.0.1/latest", ec2, kFnEc2Uuid},
        {kEc2, "http://127.0.0.1?x", ec2, kFnEc2Uuid},
        {kEc2, "http://bad host", ec2, kFnEc2Uuid},
        {kEc2, "http://[]", ec2, kFnEc2Uuid},
        {kEc2, "http://user:hunter2@127.0.0.1", ec2, kFnEc2Uuid},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv5", ec2, kFnEc2Uuid},
        {kGce, "", gce, kFnGceUuid},
        {kGce, "http://127.0.0.1", gce, kFnGceUuid},
        {kGce, ":80", gce, kFnGceUuid},
        {kGce, "127.0.0.1:port", gce, kFnGceUuid},
        {kGce, "127.0.0.1/computeMetadata", gce, kFnGceUuid},
        {kGce, "host\r\nX-Injected: 1", gce, kFnGceUuid},
        {kOci, "", oci, kFnOci},
        {kOci, "127.0.0.1", oci, kFnOci},
        {kOci, "file:///etc/passwd", oci, kFnOci},
        {kOci, "http://:1", oci, kFnOci},
    };
    for (const Case& c : cases) {
        LogCapture log(4);
        FakeCloud cloud;
        ScopedEnv override(c.variable, c.value);
        std::string output = kUntouched;
        (detector.*c.method)(output);
        const std::string context = std::string(c.variable) + "=" + c.value;
        EXPECT_EQ(output, kUntouched) << context;
        EXPECT_TRUE(cloud.server.requests().empty()) << context;
        // One line, naming the variable; no "Failed to send" from a request
        // to some other address.
        const auto errors = Errors(log);
        ASSERT_EQ(errors.size(), 1u) << context;
        EXPECT_NE(errors[0].find(std::string(c.function) + ": Malformed " + c.variable),
                  std::string::npos)
            << errors[0];
        EXPECT_FALSE(log.contains("hunter2")) << context;
        EXPECT_FALSE(log.contains("\r")) << context;
    }
}

TEST_F(Metadata, WellFormedOverridesAreUsed) {
    LogCapture log(4);
    FakeCloud cloud;
    cloud.server.On(Route::Get(kEc2Id).Body("i-1"));
    cloud.server.On(Route::Get(kOciV1).Body(R"({"id":"ocid1.x"})"));
    const std::string forms[] = {cloud.server.url() + "/", cloud.server.url() + "//",
                                 "HTTP://" + cloud.server.hostPort()};
    for (const std::string& form : forms) {
        ScopedEnv ec2("AWS_EC2_METADATA_SERVICE_ENDPOINT", form.c_str());
        ScopedEnv oci("VMDETECT_OCI_METADATA_ENDPOINT", form.c_str());
        std::string id;
        detector.GetLocalVMUUIDFromAmazon(id);
        EXPECT_EQ(id, "i-1") << form;
        std::string ocid;
        detector.GetLocalVMUUIDFromOCI(ocid);
        EXPECT_EQ(ocid, "ocid1.x") << form;
    }
    EXPECT_TRUE(Errors(log).empty());
}

// ---------------------------------------------------------------- EC2 session tokens

constexpr const char* kToken = "AQAEAFmZ-SecretSessionToken-8f3a9c==";

TEST_F(Metadata, Ec2SessionTokenFallback) {
    struct Case {
        const char* name;
        std::vector<Route> routes;
        Method method;
        std::string after;        // kUntouched: the fetch failed
        const char* error;        // part of the one Error line, or nullptr for none
        size_t gets;
        size_t puts;
    };
    const std::string page = Data("ec2-imdsv2-401-body-1.html");
    const Route plainRefused = Route::Get(kEc2Id).Status(401).Body(page);
    const Route zoneRefused = Route::Get(kEc2Zone).Status(401).Body(page);
    const Route put = Route::Put(kEc2Token)
                          .Require("X-aws-ec2-metadata-token-ttl-seconds", "21600")
                          .Body(kToken);
    const Route idWithToken =
        Route::Get(kEc2Id).Require("X-aws-ec2-metadata-token", kToken).Body("i-0110fccf792a8e764");
    const Route zoneWithToken =
        Route::Get(kEc2Zone).Require("X-aws-ec2-metadata-token", kToken).Body("eu-central-1b");
    const Case cases[] = {
        {"token required: id", {idWithToken, plainRefused, put},
         &ZTVMDetect::GetLocalVMUUIDFromAmazon, "i-0110fccf792a8e764", nullptr, 2, 1},
        {"token required: zone", {zoneWithToken, zoneRefused, put},
         &ZTVMDetect::GetLocalVMHostNameFromAmazon, "eu-central-1b", nullptr, 2, 1},
        {"token required: region", {zoneWithToken, zoneRefused, put},
         &ZTVMDetect::GetLocalVMDataCenterNameFromAmazon, "eu-central-1", nullptr, 2, 1},
        {"PUT refused 403", {plainRefused, Route::Put(kEc2Token).Status(403)},
         &ZTVMDetect::GetLocalVMUUIDFromAmazon, kUntouched, "HTTP status 403", 1, 1},
        {"PUT refused 405", {plainRefused, Route::Put(kEc2Token).Status(405)},
         &ZTVMDetect::GetLocalVMUUIDFromAmazon, kUntouched, "HTTP status 405", 1, 1},
        {"PUT answered 204", {plainRefused, Route::Put(kEc2Token).Status(204)},
         &ZTVMDetect::GetLocalVMUUIDFromAmazon, kUntouched, "HTTP status 204", 1, 1},
        {"token expired before the GET", {plainRefused, put},
         &ZTVMDetect::GetLocalVMUUIDFromAmazon, kUntouched, kSend, 2, 1},
        {"empty token", {plainRefused, Route::Put(kEc2Token)},
         &ZTVMDetect::GetLocalVMUUIDFromAmazon, kUntouched, "empty answer", 1, 1},
        {"token that would forge a header",
         {plainRefused, Route::Put(kEc2Token).Body(std::string(kToken) + "\r\nX-Evil: 1")},
         &ZTVMDetect::GetLocalVMUUIDFromAmazon, kUntouched, "Failed to set EC2 session token header",
         1, 1},
    };
    for (const Case& c : cases) {
        LogCapture log(4);
        FakeCloud cloud;
        for (const Route& route : c.routes) {
            cloud.server.On(route);
        }
        std::string output = kUntouched;
        (detector.*c.method)(output);
        EXPECT_EQ(output, c.after) << c.name;
        const auto requests = cloud.server.requests();
        size_t gets = 0;
        size_t puts = 0;
        for (const auto& request : requests) {
            (request.method == "PUT" ? puts : gets)++;
        }
        EXPECT_EQ(gets, c.gets) << c.name;
        EXPECT_EQ(puts, c.puts) << c.name;
        if (gets == 2) {
            EXPECT_FALSE(requests[0].has("X-aws-ec2-metadata-token")) << c.name;
            EXPECT_EQ(requests[2].header("X-aws-ec2-metadata-token"), kToken) << c.name;
        }
        const auto errors = Errors(log);
        if (c.error == nullptr) {
            EXPECT_TRUE(errors.empty()) << c.name;
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << c.name << ": " << errors[0];
        }
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("SecretSessionToken"), std::string::npos) << c.name << ": " << line;
        }
    }
}

// ---------------------------------------------------------------- Google

TEST_F(Metadata, GoogleAnswersAndZoneCuts) {
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        Method method;
        std::string after;
    };
    const Method host = &ZTVMDetect::GetLocalVMHostNameFromGoogleCloud;
    const Method region = &ZTVMDetect::GetLocalVMDataCenterNameFromGoogleCloud;
    const std::string zone = Data("gce-instance-zone-1.txt");
    const std::string id = Data("gce-instance-id-1.txt");
    const Case cases[] = {
        {"captured id", kGceId, id, &ZTVMDetect::GetLocalVMUUIDFromGoogleCloud, id},
        {"project id", kGceProject, "my-project-123\n",
         &ZTVMDetect::GetLocalVMProjectIdFromGoogleCloud, "my-project-123\n"},
        {"captured zone", kGceZone, zone, host, "europe-west3-c"},
        {"captured region", kGceZone, zone, region, "europe-west3"},
        {"projects/42 zone", kGceZone, "projects/42/zones/us-central1-a", host, "us-central1-a"},
        {"projects/42 region", kGceZone, "projects/42/zones/us-central1-a", region, "us-central1"},
        {"no zones: host", kGceZone, "europe-west1-b", host, "europe-west1-b"},
        {"no zones: region", kGceZone, "europe-west1-b", region, "europe-west1"},
        {"first zones counts", kGceZone, "a/zones/b/zones/c", host, "b/zones/c"},
        {"first zones counts: region", kGceZone, "a/zones/b/zones/c", region, "b/zones"},
        {"one character after zones/", kGceZone, "projects/1/zones/x", host, "x"},
        {"one-character zone keeps itself", kGceZone, "projects/1/zones/x", region, "x"},
        {"two-character zone", kGceZone, "projects/1/zones/ab", region, ""},
        {"nothing after zones/", kGceZone, "projects/1/zones/", host, ""},
        {"nothing after zones/: region", kGceZone, "projects/1/zones/", region, ""},
        // Ends exactly with "zones": an empty host name, not a cut past the end.
        {"ends with zones", kGceZone, "projects/1/zones", host, ""},
        {"ends with zones: region", kGceZone, "projects/1/zones", region, ""},
        {"only zones", kGceZone, "zones", host, ""},
        {"empty answer", kGceZone, "", region, ""},
    };
    for (const Case& c : cases) {
        LogCapture log(4);
        FakeCloud cloud;
        cloud.server.On(Route::Get(c.path).Require("Metadata-Flavor", "Google").Body(c.body));
        std::string output = kUntouched;
        EXPECT_NO_THROW((detector.*c.method)(output)) << c.name;
        EXPECT_EQ(output, c.after) << c.name;
        EXPECT_EQ(cloud.server.requests().size(), 1u) << c.name;
        EXPECT_TRUE(Errors(log).empty()) << c.name;
    }
}

TEST_F(Metadata, GoogleFailuresLeaveTheOutput) {
    struct Case {
        const char* name;
        Route route;
        double atMost;
    };
    const Case cases[] = {
        {"404", Route::Get(kGceZone).Status(404), 2},
        {"500", Route::Get(kGceZone).Status(500), 2},
        {"302", Route::Get(kGceZone).Status(302).Header("Location", "/computeMetadata/v1/x"), 2},
        {"over 64 KiB, chunked", Route::Get(kGceZone).Body(std::string(70 * 1024, 'z')).Chunked(),
         2},
        {"dripping", Route::Get(kGceZone).Body("projects/1/zones/" + std::string(40, 'a'))
                         .Drip(milliseconds(150)),
         5},
    };
    for (const Case& c : cases) {
        LogCapture log(4);
        FakeCloud cloud;
        cloud.server.On(c.route);
        std::string output = "us-central1-a";
        const auto start = std::chrono::steady_clock::now();
        detector.GetLocalVMDataCenterNameFromGoogleCloud(output);
        EXPECT_LE(SecondsSince(start), c.atMost) << c.name;
        // The region step still runs on the caller's value.
        EXPECT_EQ(output, "us-central1") << c.name;
        ExpectOneError(log, kFnGceZone, kSend, c.name);
    }
}

TEST_F(Metadata, ClientStepFailuresSendNothing) {
    struct Case {
        const char* name;
        ZTLibCurlFault fault;
        Method method;
        const char* function;
        const char* message;
        const char* variable = nullptr;  // an endpoint setting checked before the client
        const char* value = nullptr;
    };
    const Case cases[] = {
        {"EC2 disabled: no client made", ZTLibCurlFault::Init, &ZTVMDetect::GetLocalVMUUIDFromAmazon,
         kFnEc2Uuid, "Failed to send curl request", "AWS_EC2_METADATA_DISABLED", "true"},
        {"Oracle malformed: no client made", ZTLibCurlFault::Init, &ZTVMDetect::GetLocalVMUUIDFromOCI,
         kFnOci, "Malformed VMDETECT_OCI_METADATA_ENDPOINT", "VMDETECT_OCI_METADATA_ENDPOINT", "x"},
        {"Google header", ZTLibCurlFault::AppendHeader, &ZTVMDetect::GetLocalVMProjectIdFromGoogleCloud,
         kFnGceProject, "Failed to set CURL Metadata-Flavor: Google header"},
        {"Google init", ZTLibCurlFault::Init, &ZTVMDetect::GetLocalVMUUIDFromGoogleCloud, kFnGceUuid,
         "Failed to init curl request"},
        {"EC2 init", ZTLibCurlFault::Init, &ZTVMDetect::GetLocalVMUUIDFromAmazon, kFnEc2Uuid,
         "Failed to init curl request"},
        {"Oracle init", ZTLibCurlFault::Init, &ZTVMDetect::GetLocalVMUUIDFromOCI, kFnOci,
         "Failed to init curl request"},
        {"Oracle time-out", ZTLibCurlFault::SetOption, &ZTVMDetect::GetLocalVMUUIDFromOCI, kFnOci,
         "Failed to set curl timeout"},
    };
    for (const Case& c : cases) {
        LogCapture log(4);
        FakeCloud cloud;
        FaultGuard fault(c.fault);
        std::optional<ScopedEnv> endpoint;
        if (c.variable != nullptr) {
            endpoint.emplace(c.variable, c.value);
        }
        std::string output = kUntouched;
        (detector.*c.method)(output);
        EXPECT_EQ(output, kUntouched) << c.name;
        EXPECT_TRUE(cloud.server.requests().empty()) << c.name;
        const auto errors = Errors(log);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_NE(errors[0].find(std::string(c.function) + ": " + c.message), std::string::npos)
            << c.name << ": " << errors[0];
    }
}

// ---------------------------------------------------------------- Oracle

TEST_F(Metadata, OracleDocuments) {
    struct Case {
        const char* name;
        std::string body;
        std::string after;  // kUntouched: not parsed
        bool oracle;
    };
    const std::string document = Data("oci-opc-v1-instance-ashburn-2017.json");
    const std::string ocid =
        "ocid1.instance.oc1.iad.abuwcljt5e4yeh5jayhverhtnvsxjvlg3imevahj4xoipchptbtvzmir3ciq";
    std::string deep = "{\"a\":";
    for (int i = 0; i < 5000; ++i) {
        deep += "[";
    }
    const Case cases[] = {
        {"captured document", document, ocid, true},
        {"id without ocid", R"({"id":"i-not-oracle"})", "i-not-oracle", false},
        {"id a number", R"({"id":123})", "", false},
        {"no id", R"({"displayName":"x"})", "", false},
        {"NUL ends the text", std::string("{\"id\":\"ocid1.a\"}") + '\0' + "{\"id\":\"b\"}", "ocid1.a",
         true},
        {"not JSON", "<html>404</html>", kUntouched, false},
        {"array", R"([{"id":"ocid1.x"}])", kUntouched, false},
        {"nested thousands deep", deep, kUntouched, false},
        {"empty", "", kUntouched, false},
    };
    for (const Case& c : cases) {
        for (const bool check : {false, true}) {
            LogCapture log(2);
            FakeCloud cloud;
            cloud.server.On(Route::Get(kOciV1).Body(c.body));
            std::string output = kUntouched;
            if (check) {
                EXPECT_EQ(detector._IsOracleCloudInfrastructureVM(), c.oracle) << c.name;
            } else {
                detector.GetLocalVMUUIDFromOCI(output);
                EXPECT_EQ(output, c.after) << c.name;
            }
            EXPECT_EQ(cloud.server.requests().size(), 1u) << c.name;  // v1 answered: no v2
            // The answer is logged whole before it is parsed.
            // Line ends of the document are escaped, so it stays one line.
            std::string text;
            for (const char ch : c.body.substr(0, c.body.find('\0'))) {
                text += ch == '\n' ? std::string("\\n") : std::string(1, ch);
            }
            while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\\n") == 0) {
                text.resize(text.size() - 2);
            }
            const std::string line = std::string(" DEBUG2 ") + kFnOci + ": OCI Metadata Response: " + text;
            const auto lines = log.lines();
            bool found = false;
            for (const auto& l : lines) {
                found = found || (l.size() >= line.size() &&
                                  l.compare(l.size() - line.size(), line.size(), line) == 0);
            }
            EXPECT_TRUE(found) << c.name;
            if (c.after == kUntouched) {
                ExpectOneError(log, kFnOci, "Failed to unserialize instanceJson string", c.name);
            } else {
                EXPECT_TRUE(Errors(log).empty()) << c.name;
            }
        }
    }
}

TEST_F(Metadata, OracleAnswerIsLoggedAtLevelTwoOnly) {
    FakeCloud cloud;
    cloud.server.On(Route::Get(kOciV1).Body(R"({"id":"ocid1.level"})"));
    {
        LogCapture log(1);
        std::string output;
        detector.GetLocalVMUUIDFromOCI(output);
        EXPECT_EQ(output, "ocid1.level");
        EXPECT_FALSE(log.contains("OCI Metadata Response"));
    }
    LogCapture log(2);
    std::string output;
    detector.GetLocalVMUUIDFromOCI(output);
    EXPECT_TRUE(log.contains("OCI Metadata Response: {\"id\":\"ocid1.level\"}"));
    // Nothing is cached: each call asked again.
    EXPECT_EQ(cloud.server.count("GET", kOciV1), 2u);
}

TEST_F(Metadata, OracleUnreachableIsNotOracle) {
    LogCapture log(4);
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
    ScopedEnv endpoint("VMDETECT_OCI_METADATA_ENDPOINT", closed.c_str());
    EXPECT_FALSE(detector._IsOracleCloudInfrastructureVM());
    ExpectOneError(log, kFnOci, kSend, "refused");
}

TEST_F(Metadata, OracleTimeOutComesFromTheConfiguration) {
    struct Case {
        const char* name;
        const char* config;  // nullptr: no file
        Route route;
        bool ok;
        double atLeast;
        double atMost;
    };
    const std::string body = R"({"id":"ocid1.slow"})";
    const Case cases[] = {
        {"absent: 1 s", nullptr, Route::Get(kOciV1).Hang(), false, 0.8, 2.5},
        {"file without the key: 1 s", "[VirtualServer]\nsProxyVMUUID=x\n", Route::Get(kOciV1).Hang(),
         false, 0.8, 2.5},
        {"5 s", "[VirtualServer]\nnOCIMetadataServiceTimeout=5\n",
         Route::Get(kOciV1).Delay(milliseconds(2500)).Body(body), true, 2.4, 4.9},
        // 0 is no limit: neither 1 s nor the client's 3 s default.
        {"0: none", "[VirtualServer]\nnOCIMetadataServiceTimeout=0\n",
         Route::Get(kOciV1).Delay(milliseconds(3500)).Body(body), true, 3.4, 10},
        // Above INT_MAX the value turns negative, which no client accepts.
        {"4294967295", "[VirtualServer]\nnOCIMetadataServiceTimeout=4294967295\n",
         Route::Get(kOciV1).Body(body), false, 0, 1},
    };
    for (const Case& c : cases) {
        if (c.config != nullptr) {
            WriteConfig(c.config);
        } else {
            RemoveConfig();
        }
        LogCapture log(4);
        FakeCloud cloud;
        cloud.server.On(c.route);
        std::string output = kUntouched;
        const auto start = std::chrono::steady_clock::now();
        detector.GetLocalVMUUIDFromOCI(output);
        const double seconds = SecondsSince(start);
        EXPECT_GE(seconds, c.atLeast) << c.name;
        EXPECT_LE(seconds, c.atMost) << c.name;
        EXPECT_EQ(output, c.ok ? "ocid1.slow" : kUntouched) << c.name;
        if (!c.ok) {
            EXPECT_EQ(Errors(log).size(), 1u) << c.name;
        }
    }
    RemoveConfig();
}

TEST_F(Metadata, OracleV2Fallback) {
    struct Case {
        const char* name;
        const char* config;  // nullptr: no file (1 s)
        std::vector<Route> routes;
        bool oracle;
        size_t v2Requests;
        double atMost;
    };
    const std::string document = Data("oci-opc-v1-instance-ashburn-2017.json");
    const Route v2 = Route::Get(kOciV2).Require("Authorization", "Bearer Oracle").Body(document);
    const Route v2Refused = Route::Get(kOciV2).Status(401).Body("header required");
    const Case cases[] = {
        {"v1 404", nullptr, {Route::Get(kOciV1).Status(404), v2, v2Refused}, true, 1, 1.5},
        {"v1 401", nullptr, {Route::Get(kOciV1).Status(401), v2, v2Refused}, true, 1, 1.5},
        {"v1 403", nullptr, {Route::Get(kOciV1).Status(403), v2, v2Refused}, true, 1, 1.5},
        {"v1 500: no v2", nullptr, {Route::Get(kOciV1).Status(500), v2}, false, 0, 1.5},
        {"v2 refused", nullptr,
         {Route::Get(kOciV1).Status(404), Route::Get(kOciV2).Status(403)}, false, 1, 1.5},
        {"v2 not JSON", nullptr, {Route::Get(kOciV1).Status(404),
                                  Route::Get(kOciV2).Body("<html/>")}, false, 1, 1.5},
        // Each answer alone is within the 1 s, the pair is not.
        {"pair over the time-out", nullptr,
         {Route::Get(kOciV1).Status(404).Delay(milliseconds(600)),
          Route::Get(kOciV2).Delay(milliseconds(700)).Body(document)},
         false, 1, 1.6},
        {"pair within 5 s", "[VirtualServer]\nnOCIMetadataServiceTimeout=5\n",
         {Route::Get(kOciV1).Status(404).Delay(milliseconds(600)),
          Route::Get(kOciV2).Delay(milliseconds(700)).Body(document)},
         true, 1, 4.9},
        {"pair without a time-out", "[VirtualServer]\nnOCIMetadataServiceTimeout=0\n",
         {Route::Get(kOciV1).Status(404), Route::Get(kOciV2).Delay(milliseconds(1500)).Body(document)},
         true, 1, 10},
    };
    for (const Case& c : cases) {
        if (c.config != nullptr) {
            WriteConfig(c.config);
        } else {
            RemoveConfig();
        }
        LogCapture log(4);
        FakeCloud cloud;
        for (const Route& route : c.routes) {
            cloud.server.On(route);
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(detector._IsOracleCloudInfrastructureVM(), c.oracle) << c.name;
        EXPECT_LE(SecondsSince(start), c.atMost) << c.name;
        EXPECT_EQ(cloud.server.count("GET", kOciV1), 1u) << c.name;
        EXPECT_EQ(cloud.server.count("GET", kOciV2), c.v2Requests) << c.name;
        for (const auto& request : cloud.server.requests()) {
            EXPECT_EQ(request.has("Authorization"), request.path == kOciV2) << c.name;
        }
        EXPECT_EQ(Errors(log).size(), c.oracle ? 0u : 1u) << c.name;
    }
    RemoveConfig();
}

}  // namespace
