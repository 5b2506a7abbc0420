// Workload platforms: documented environments and services' answers, the
// order between platforms, bad values, and the allow-list that keeps every
// other variable out of the report, the log and a collection.
#include <gtest/gtest.h>
#include <vmdetect.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Constants.h"
#include "TestSupport.h"
#include "cloud/Identity.h"
#include "fakes/MetadataServer.h"
#include "report/EvidenceDir.h"
#include "report/Report.h"
#include "workload/Platforms.h"

namespace {

namespace fs = std::filesystem;
namespace wl = vmdetect::workload;
using testsupport::DataPath;
using testsupport::MetadataServer;
using testsupport::ReadFile;
using testsupport::Route;
using testsupport::ScopedEnv;
using Env = std::map<std::string, std::string>;
using Keys = std::map<std::string, std::string>;
using vmdetect::evidence::Tree;

// The credentials a Lambda function's environment holds, in AWS's example forms.
const char* const kSecretNames[] = {"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY_ID",
                                    "AWS_CONTAINER_AUTHORIZATION_TOKEN"};
const char* const kSecretValues[] = {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "IQoJb3JpZ2luX2VjEXAMPLETOKEN",
                                     "AKIAIOSFODNN7EXAMPLE", "ecs-authorization-EXAMPLE"};

// A file of tests/data/environ, one NAME=value a line.
Env EnvFile(const std::string& name) {
    Env env;
    std::istringstream lines(ReadFile(DataPath("environ/" + name)));
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return env;
}

Env With(Env env, const Env& more) {
    for (const auto& [name, value] : more) env[name] = value;
    return env;
}

// A machine of nothing but an environment and files under its root; it
// records every variable asked for.
class EnvOnly final : public vmdetect::evidence::Source {
public:
    explicit EnvOnly(Env env, Env root = {}) : m_env(std::move(env)), m_root(std::move(root)) {}
    std::optional<std::string> Read(Tree tree, const std::string& path, std::size_t) override {
        const auto found = tree == Tree::kRoot ? m_root.find(path) : m_root.end();
        return found != m_root.end() ? std::optional<std::string>(found->second) : std::nullopt;
    }
    bool Exists(Tree tree, const std::string& path) override { return Read(tree, path, 0).has_value(); }
    std::vector<std::string> List(Tree, const std::string&) override { return {}; }
    std::optional<vmdetect::adapters::CpuidRegs> Cpuid(std::uint32_t, std::uint32_t) override { return std::nullopt; }
    std::optional<std::uint64_t> Msr(std::uint32_t) override { return std::nullopt; }
    std::optional<std::uint64_t> NamespaceInode(const std::string&) override { return std::nullopt; }
    std::string Machine() override { return "x86_64"; }
    bool SelfIsInit() override { return false; }
    std::optional<std::string> OwnVariable(const char* name) override {
        asked.push_back(name);
        const auto found = m_env.find(name);
        return found != m_env.end() ? std::optional<std::string>(found->second) : std::nullopt;
    }
    std::vector<std::string> asked;

private:
    Env m_env;
    Env m_root;
};

// The keys that came from the environment or a file, lists shown as "[a]".
Keys LocalKeys(const vmdetect::report::Attributes& attributes) {
    Keys keys;
    for (const auto& a : attributes) {
        if (a.source == "environ" || a.source == "file") keys[a.key] = a.list ? "[" + a.value + "]" : a.value;
    }
    return keys;
}

Keys Platform(const char* provider, const char* platform, Keys more) {
    more["cloud.provider"] = provider;
    if (platform != nullptr) more["cloud.platform"] = platform;
    return more;
}

const std::string kSub = "8d10da13-8125-4ba9-a717-bf7490507b3d";
const std::string kSiteId = "9f2e3cc2a4e4d2b1c5d1a9f1e9b7a8c2d4e6f8a0b2c4d6e8f0a2b4c6d8e0f2a4";
Keys Site(const std::string& site, const char* region, Keys more) {
    more["cloud.account.id"] = kSub;
    more["azure.resource_group.name"] = "contoso-rg";
    more["cloud.region"] = region;
    more["cloud.resource_id"] = "/subscriptions/" + kSub + "/resourceGroups/contoso-rg/providers/Microsoft.Web/sites/" + site;
    return more;
}

struct EnvRow {
    const char* what;
    Env env;
    Keys keys;  // empty: no platform
    Env root = {};
};

std::vector<EnvRow> EnvRows() {
    const Keys lambda = Platform("aws", "aws_lambda",
        {{"cloud.region", "us-east-1"}, {"faas.name", "my-function"}, {"faas.version", "$LATEST"},
         {"faas.instance", "2024/05/01/[$LATEST]4c1f0b1d9a6e4c1bb1f7b5e5c2d0a9e1"}, {"faas.max_memory", "134217728"},
         {"aws.log.group.names", "[/aws/lambda/my-function]"}});
    Keys lambdaNoRegion = lambda;
    lambdaNoRegion.erase("cloud.region");
    Keys lambdaNoMemory = lambda;
    lambdaNoMemory.erase("faas.max_memory");
    const Env appService = EnvFile("app-service-docs-1.env");
    const Keys functions = Platform("azure", "azure.functions", Site("contoso-web", "West Europe",
        {{"faas.name", "contoso-web"}, {"faas.version", "~4"}, {"faas.instance", kSiteId}, {"faas.max_memory", "1610612736"}}));
    return {
        {"lambda, Node.js", EnvFile("lambda-nodejs-docs-1.env"), lambda},
        {"lambda, an OS-only runtime without AWS_EXECUTION_ENV", EnvFile("lambda-provided-docs-1.env"),
         Platform("aws", "aws_lambda", {{"cloud.region", "eu-west-1"}, {"faas.name", "go-handler"}, {"faas.version", "7"},
             {"faas.instance", "2024/05/01/[7]0a1b2c3d4e5f60718293a4b5c6d7e8f9"}, {"faas.max_memory", "1073741824"},
             {"aws.log.group.names", "[/aws/lambda/go-handler]"}})},
        {"lambda, an empty region", With(EnvFile("lambda-nodejs-docs-1.env"), {{"AWS_REGION", ""}}), lambdaNoRegion},
        {"lambda, a region that is no UTF-8", With(EnvFile("lambda-nodejs-docs-1.env"), {{"AWS_REGION", "us-east-1\xff"}}), lambdaNoRegion},
        {"lambda, a region with a line end", With(EnvFile("lambda-nodejs-docs-1.env"), {{"AWS_REGION", "us-east-1\nX=1"}}), lambdaNoRegion},
        {"lambda, a memory size that is no number", With(EnvFile("lambda-nodejs-docs-1.env"), {{"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128MB"}}), lambdaNoMemory},
        {"lambda, a memory size past 64 bits in bytes", With(EnvFile("lambda-nodejs-docs-1.env"), {{"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "99999999999999"}}), lambdaNoMemory},
        {"lambda, a function name over the cap", With(EnvFile("lambda-nodejs-docs-1.env"), {{"AWS_LAMBDA_FUNCTION_NAME", std::string(5000, 'f')}}), {}},
        {"beanstalk", {}, Platform("aws", "aws_elastic_beanstalk", {{"deployment.environment.name", "BETest"}, {"deployment.id", "23"}}),
         {{"/var/elasticbeanstalk/xray/environment.conf", ReadFile(DataPath("environ/beanstalk-environment-otel-1.conf"))}}},
        {"beanstalk, a configuration that is no JSON", {}, Platform("aws", "aws_elastic_beanstalk", {}),
         {{"/var/elasticbeanstalk/xray/environment.conf", "<html>"}}},
        {"cloud run service", EnvFile("cloud-run-service-docs-1.env"),
         Platform("gcp", "gcp_cloud_run", {{"faas.name", "hello"}, {"faas.version", "hello-00001-xod"}})},
        {"cloud functions, second generation beside Cloud Run's variables", EnvFile("cloud-functions-gen2-docs-1.env"),
         Platform("gcp", "gcp_cloud_functions", {{"faas.name", "function-1"}, {"faas.version", "function-1-00002-guz"}})},
        {"cloud run job", EnvFile("cloud-run-job-docs-1.env"),
         Platform("gcp", "gcp_cloud_run", {{"faas.name", "nightly-report"}, {"gcp.cloud_run.job.execution", "nightly-report-x7v2q"},
                                           {"gcp.cloud_run.job.task_index", "3"}})},
        {"app engine standard", EnvFile("app-engine-standard-docs-1.env"),
         Platform("gcp", "gcp_app_engine", {{"faas.name", "default"}, {"faas.version", "20240501t120000"},
             {"faas.instance", "00c61b117c1f4e3e6b8f2b0a3b1e3f1f3d1c1a1b1c1d1e1f2a2b2c2d2e2f3a3b"}})},
        {"app engine flexible", {{"GAE_SERVICE", "api"}, {"GAE_VERSION", "v2"}}, Platform("gcp", "gcp_app_engine", {{"faas.name", "api"}, {"faas.version", "v2"}})},
        {"bare metal solution", EnvFile("bare-metal-solution-docs-1.env"),
         Platform("gcp", "gcp_bare_metal_solution", {{"cloud.account.id", "my-sample-project-191923"}, {"cloud.region", "us-central1"}, {"host.id", "bms-host-1"}})},
        {"app service", appService, Platform("azure", "azure.app_service", Site("contoso-web", "West Europe",
             {{"deployment.environment.name", "Production"}, {"azure.app_service.instance.id", kSiteId}}))},
        {"app service, an owner without a subscription", With(appService, {{"WEBSITE_OWNER_NAME", "contoso-rg-WestEuropewebspace"}}),
         Platform("azure", "azure.app_service", {{"azure.resource_group.name", "contoso-rg"}, {"cloud.region", "West Europe"},
             {"deployment.environment.name", "Production"}, {"azure.app_service.instance.id", kSiteId}})},
        {"app service without its owner: no site", With(appService, {{"WEBSITE_OWNER_NAME", ""}}), {}},
        {"functions beside App Service's variables", EnvFile("functions-app-service-docs-1.env"), functions},
        {"functions, flex consumption", EnvFile("functions-flex-docs-1.env"),
         Platform("azure", "azure.functions", Site("contoso-fn", "East US",
             {{"faas.name", "contoso-fn"}, {"faas.version", "~4"}, {"faas.instance", "contoso-fn-7d9c5f8b6-x2k4q"}, {"faas.max_memory", "2147483648"}}))},
        {"functions on container apps", With(EnvFile("container-apps-docs-1.env"), {{"FUNCTIONS_WORKER_RUNTIME", "dotnet-isolated"}}),
         Platform("azure", "azure.functions", {})},
        {"container apps", EnvFile("container-apps-docs-1.env"),
         Platform("azure", "azure.container_apps", {{"azure.container_app.instance.id", "album-api--r7x2k4q-6d8f9c7b5-9zxkp"}})},
        {"heroku", EnvFile("heroku-docs-1.env"),
         Platform("heroku", nullptr, {{"heroku.app.id", "9daa2797-e49b-4624-932f-ec3f9688e3da"},
             {"heroku.release.commit", "2c3a0b24069af49b3de35b8e8c26765c1dba9ff0"}, {"heroku.release.creation_timestamp", "2015-04-02T18:00:42Z"}})},
        {"a plain docker container", EnvFile("docker-plain-1.env"), {}},
        {"a compute engine VM", EnvFile("gce-vm-1.env"), {}},
        {"credentials alone", {{"AWS_ACCESS_KEY_ID", kSecretValues[2]}, {"AWS_SECRET_ACCESS_KEY", kSecretValues[0]}}, {}},
    };
}

TEST(Workload, EnvironmentsNameTheirPlatform) {
    for (const EnvRow& row : EnvRows()) {
        SCOPED_TRACE(row.what);
        testsupport::LogCapture log(4);
        EnvOnly machine(row.env, row.root);
        const vmdetect::report::Local local = vmdetect::report::ReadLocal(machine);
        EXPECT_EQ(LocalKeys(local.platform), row.keys);
        EXPECT_EQ(local.workloadPlatform == nullptr, row.keys.empty());
        for (const std::string& name : machine.asked) {
            EXPECT_TRUE(vmdetect::evidence::Allowed(name)) << name;
        }
        for (const std::string& line : log.lines()) {
            for (const char* secret : kSecretValues) EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(line.find("us-east-1\xff"), std::string::npos) << line;
        }
    }
    for (const char* name : kSecretNames) EXPECT_FALSE(vmdetect::evidence::Allowed(name));
}

// The requests a platform's service gets, in order, and the keys they give.
struct ServiceRow {
    const char* what;
    const wl::Platform* platform;
    Env env;  // "@" in a value: the stand-in's URL
    std::vector<Route> routes;
    Keys keys;
};

std::string Metadata(const std::string& file) { return ReadFile(DataPath("metadata/" + file)); }

Route Json(const std::string& path, const std::string& file) {
    return Route::Get(path).Body(Metadata(file)).Header("Content-Type", "application/json");
}

std::vector<ServiceRow> ServiceRows() {
    const Env v4 = {{"ECS_CONTAINER_METADATA_URI_V4", "@/v4/0206b271"}};
    const Keys ec2Task = {{"aws.ecs.task.arn", "arn:aws:ecs:us-west-2:111122223333:task/default/158d1c8083dd49d6b527399fd6414f5c"},
        {"aws.ecs.task.id", "158d1c8083dd49d6b527399fd6414f5c"}, {"cloud.region", "us-west-2"}, {"cloud.account.id", "111122223333"},
        {"aws.ecs.cluster.arn", "arn:aws:ecs:us-west-2:111122223333:cluster/default"}, {"aws.ecs.task.family", "curltest"},
        {"aws.ecs.task.revision", "26"}, {"cloud.availability_zone", "us-west-2d"}, {"aws.ecs.launchtype", "ec2"}};
    Keys ec2 = ec2Task;
    ec2.insert({{"container.id", "ea32192c8553fbff06c9340478a2ff089b2bb5646fb718b4ee206641c9086d66"},
        {"aws.ecs.container.arn", "arn:aws:ecs:us-west-2:111122223333:container/0206b271-b33f-47ab-86c6-a0ba208a70a9"},
        {"cloud.resource_id", "arn:aws:ecs:us-west-2:111122223333:container/0206b271-b33f-47ab-86c6-a0ba208a70a9"},
        {"aws.log.group.names", "[/ecs/metadata]"}, {"aws.log.stream.names", "[ecs/curl/8f03e41243824aea923aca126495f665]"}});
    Keys noTaskArn = ec2;
    noTaskArn.erase("aws.ecs.task.arn");
    noTaskArn.erase("aws.ecs.task.id");
    Keys shortId = ec2;
    shortId.erase("container.id");
    const Route container = Json("/v4/0206b271", "ecs-v4-container-ec2-docs-1.json");
    const Route task = Json("/v4/0206b271/task", "ecs-v4-task-ec2-docs-1.json");
    std::string badTask = Metadata("ecs-v4-task-ec2-docs-1.json");
    badTask.replace(badTask.find("task/default"), 4, "service");
    std::string shortContainer = Metadata("ecs-v4-container-ec2-docs-1.json");
    shortContainer.replace(shortContainer.find("ea32192c8553fbff"), 64, "ea32192c8553fbff");
    const Keys run = {{"faas.instance", "2206944706428651580"}, {"cloud.region", "europe-west1"}, {"cloud.account.id", "my-sample-project-191923"}};
    auto google = [](const char* item, const std::string& body) {
        return Route::Get(std::string("/computeMetadata/v1/") + item).Body(body)
            .Require("Metadata-Flavor", "Google").Header("Metadata-Flavor", "Google");
    };
    const std::vector<Route> googleRoutes = {google("instance/id", Metadata("gce-instance-id-1.txt")),
        google("instance/region", "projects/1234567890/regions/europe-west1"),
        google("project/project-id", Metadata("gce-project-project-id-docs-1.txt"))};
    Keys engine = run;
    engine["cloud.availability_zone"] = "us16";
    std::vector<Route> engineRoutes = googleRoutes;
    engineRoutes.push_back(google("instance/zone", "projects/1234567890/zones/us16"));
    return {
        {"ecs on ec2", &wl::kEcs, v4, {container, task}, ec2},
        {"ecs, the v3 variable", &wl::kEcs, {{"ECS_CONTAINER_METADATA_URI", "@/v4/0206b271"}}, {container, task}, ec2},
        {"ecs on fargate", &wl::kEcs, {{"ECS_CONTAINER_METADATA_URI_V4", "@/v4/cd189a93-2495160603"}},
         {Json("/v4/cd189a93-2495160603", "ecs-v4-container-fargate-docs-1.json"), Json("/v4/cd189a93-2495160603/task", "ecs-v4-task-fargate-docs-1.json")},
         {{"container.id", "cd189a933e5849daa93386466019ab50-2495160603"},
          {"aws.ecs.task.arn", "arn:aws:ecs:us-west-2:111122223333:task/default/cd189a933e5849daa93386466019ab50"},
          {"aws.ecs.task.id", "cd189a933e5849daa93386466019ab50"}, {"cloud.region", "us-west-2"}, {"cloud.account.id", "111122223333"},
          {"aws.ecs.container.arn", "arn:aws:ecs:us-west-2:111122223333:container/05966557-f16c-49cb-9352-24b3a0dcd0e1"},
          {"cloud.resource_id", "arn:aws:ecs:us-west-2:111122223333:container/05966557-f16c-49cb-9352-24b3a0dcd0e1"},
          {"aws.ecs.cluster.arn", "arn:aws:ecs:us-west-2:111122223333:cluster/default"}, {"aws.ecs.task.family", "curltest"},
          {"aws.ecs.task.revision", "2"}, {"cloud.availability_zone", "us-west-2a"}, {"aws.ecs.launchtype", "fargate"},
          {"aws.log.group.names", "[/ecs/containerlogs]"}, {"aws.log.stream.names", "[ecs/curl/cd189a933e5849daa93386466019ab50]"}}},
        // The Collector's answers: a ContainerARN that names no container is left out.
        {"ecs, the collector's answers", &wl::kEcs, v4,
         {Json("/v4/0206b271", "ecs-v4-container-otel-1.json"), Json("/v4/0206b271/task", "ecs-v4-task-otel-1.json")},
         {{"container.id", "325c979aea914acd93be2fdd2429e1d9-3811061257"},
          {"aws.ecs.task.arn", "arn:aws:ecs:us-west-2:803860917211:task/test200/d22aaa11bf0e4ab19c2c940a1cbabbee"},
          {"aws.ecs.task.id", "d22aaa11bf0e4ab19c2c940a1cbabbee"}, {"cloud.region", "us-west-2"}, {"cloud.account.id", "803860917211"},
          {"aws.ecs.cluster.arn", "arn:aws:ecs:us-west-2:803860917211:cluster/test200"}, {"aws.ecs.task.family", "three-nginx"},
          {"aws.ecs.task.revision", "1"}, {"cloud.availability_zone", "us-west-2a"}, {"aws.ecs.launchtype", "ec2"},
          {"aws.log.group.names", "[helloworld]"}, {"aws.log.stream.names", "[logs/main/456]"}}},
        {"ecs, a task ARN of the wrong shape: the container's prefix", &wl::kEcs, v4,
         {container, Route(task).Body(badTask)}, noTaskArn},
        {"ecs, a Docker id cut short", &wl::kEcs, v4, {Route(container).Body(shortContainer), task}, shortId},
        {"ecs, the container's answer a 404", &wl::kEcs, v4, {Route(container).Status(404), task}, ec2Task},
        {"ecs, an HTML page and no JSON", &wl::kEcs, v4,
         {Route(container).Body(Metadata("ec2-imdsv2-401-body-1.html")), Route(task).Body("{\"Cluster\": ")}, {}},
        {"ecs, a service that does not answer", &wl::kEcs, v4, {Route(container).Hang()}, {}},
        {"ecs, user info in the URI", &wl::kEcs, {{"ECS_CONTAINER_METADATA_URI_V4", "http://user@127.0.0.1:9/v4/x"}}, {}, {}},
        {"ecs, a host neither ECS's nor loopback", &wl::kEcs, {{"ECS_CONTAINER_METADATA_URI_V4", "http://[::2]:9/v4/x"}}, {}, {}},
        {"ecs, another scheme", &wl::kEcs, {{"ECS_CONTAINER_METADATA_URI_V4", "ftp://127.0.0.1:9/v4/x"}}, {}, {}},
        {"cloud run", &wl::kCloudRun, {{"K_CONFIGURATION", "hello"}}, googleRoutes, run},
        {"cloud functions", &wl::kCloudFunctions, {{"FUNCTION_TARGET", "f"}}, googleRoutes, run},
        {"app engine: its zone as the service gives it", &wl::kAppEngine, {{"GAE_ENV", "standard"}}, engineRoutes, engine},
        {"cloud run, no Metadata-Flavor reply", &wl::kCloudRun, {{"K_CONFIGURATION", "hello"}},
         {Route::Get("/computeMetadata/v1/instance/id").Body("2206944706428651580")}, {}},
    };
}

TEST(Workload, ServicesAreAskedOnlyWhereTheirMarksSay) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("vmdetect.conf"), "[VirtualServer]\nnCloudIdentityTimeoutMs=400\n");
    ScopedEnv config("VMDETECT_CONFIG", dir.file("vmdetect.conf").c_str());
    for (const ServiceRow& row : ServiceRows()) {
        SCOPED_TRACE(row.what);
        testsupport::LogCapture log(4);
        MetadataServer server;
        ScopedEnv gce("GCE_METADATA_HOST", server.hostPort().c_str());
        Env env;
        std::vector<std::string> expected;
        for (const auto& [name, value] : row.env) env[name] = value[0] == '@' ? server.url() + value.substr(1) : value;
        for (const Route& route : row.routes) {
            server.On(route);
            expected.push_back(route.path);
        }
        EnvOnly machine(env);
        const wl::Evidence evidence = wl::ReadEvidence(machine);
        ASSERT_EQ(wl::Decide(evidence), row.platform);
        wl::ResetCacheForTests();
        const auto start = std::chrono::steady_clock::now();
        const auto answer = wl::Identify(*row.platform, evidence);
        EXPECT_LT(testsupport::SecondsSince(start), 1.0);
        Keys keys;
        for (const auto& a : *answer) {
            EXPECT_EQ(a.source, "imds");
            keys[a.key] = a.list ? "[" + a.value + "]" : a.value;
        }
        EXPECT_EQ(keys, row.keys);
        std::vector<std::string> sent;
        for (const auto& request : server.requests()) sent.push_back(request.path);
        EXPECT_EQ(sent, expected);
        EXPECT_TRUE(server.unexpected().empty());
        // A URI refused is refused before any request: no connection is tried.
        EXPECT_EQ(log.contains("Malformed ECS_CONTAINER_METADATA_URI_V4"), row.routes.empty());
    }
    wl::ResetCacheForTests();
}

// A service its marks name that never answers costs one wait in the
// process; one that answered in part is asked again after the minute.
TEST(Workload, ASilentServiceCostsOneWait) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("vmdetect.conf"), "[VirtualServer]\nnCloudIdentityTimeoutMs=300\n");
    ScopedEnv config("VMDETECT_CONFIG", dir.file("vmdetect.conf").c_str());
    MetadataServer silent, partial;
    silent.On(Route::Get("/v4/x").Hang());
    partial.On(Json("/v4/x", "ecs-v4-container-ec2-docs-1.json"));
    partial.On(Route::Get("/v4/x/task").Status(404));
    for (MetadataServer* server : {&silent, &partial}) {
        EnvOnly machine({{"ECS_CONTAINER_METADATA_URI_V4", server->url() + "/v4/x"}});
        const wl::Evidence evidence = wl::ReadEvidence(machine);
        wl::ResetCacheForTests();
        const size_t keys = wl::Identify(wl::kEcs, evidence)->size();
        wl::AgeAnswersForTests();
        EXPECT_EQ(wl::Identify(wl::kEcs, evidence)->size(), keys);
        EXPECT_EQ(server->count("GET", "/v4/x"), server == &silent ? 1u : 2u);
    }
    wl::ResetCacheForTests();
}

// Every file of a collection, by its path within it.
std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files[entry.path().string().substr(dir.size())] = ReadFile(entry.path().string());
    }
    return files;
}

// The machine the whole library sees: empty roots, this environment and
// none of the host's.
struct Machine {
    explicit Machine(const Env& env) {
        for (const char* root : {"HOST_PROC", "HOST_SYS", "HOST_ROOT"}) vars.push_back(std::make_unique<ScopedEnv>(root, roots.path().c_str()));
        vars.push_back(std::make_unique<ScopedEnv>("AWS_EC2_METADATA_SERVICE_ENDPOINT", ec2.url().c_str()));
        for (const char* name : vmdetect::kEnvironAllowList) vars.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        for (const auto& [name, value] : env) vars.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
        vmdetect::report::ResetCacheForTesting();
        vmdetect::cloud::ResetCacheForTests();
        wl::ResetCacheForTests();
    }
    ~Machine() {
        vmdetect::report::ResetCacheForTesting();
        wl::ResetCacheForTests();
    }
    testsupport::TempDir roots;
    MetadataServer ec2;  // answers nothing: no request may reach it
    std::vector<std::unique_ptr<ScopedEnv>> vars;
};

nlohmann::json Report(unsigned options = 0) {
    const auto text = vmdetect::report::Cached(options);
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

TEST(Workload, OnlyTheAllowListReachesReportLogAndCollection) {
    Env env = EnvFile("lambda-nodejs-docs-1.env");
    env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = kSecretValues[3];
    testsupport::LogCapture log(4);
    Machine machine(env);
    const nlohmann::json report = Report();
    EXPECT_EQ(report.value("cloud.platform", ""), "aws_lambda");
    EXPECT_EQ(report["aws.log.group.names"], nlohmann::json::array({"/aws/lambda/my-function"}));
    EXPECT_EQ(report["sources"].value("faas.name", ""), "environ");
    EXPECT_TRUE(machine.ec2.requests().empty());  // Lambda has no EC2 service to ask
    testsupport::TempDir collected;
    const std::string dir = collected.path() + "/c";
    ASSERT_EQ(vmdetect_collect(dir.c_str(), 0), 0);
    const auto files = Files(dir);
    std::string names;
    for (const std::string& entry : {files.at("/environ")}) {
        for (size_t at = 0; at < entry.size(); at = entry.find('\0', at) + 1) {
            const std::string name = entry.substr(at, entry.find('=', at) - at);
            EXPECT_TRUE(vmdetect::evidence::Allowed(name)) << name;
            names += name + " ";
        }
    }
    EXPECT_EQ(names, "AWS_LAMBDA_FUNCTION_MEMORY_SIZE AWS_LAMBDA_FUNCTION_NAME AWS_LAMBDA_FUNCTION_VERSION "
                     "AWS_LAMBDA_LOG_GROUP_NAME AWS_LAMBDA_LOG_STREAM_NAME AWS_REGION ");
    const std::string text = report.dump();
    for (size_t i = 0; i < std::size(kSecretNames); ++i) {
        for (const auto& [path, content] : files) {
            EXPECT_EQ(content.find(kSecretValues[i]), std::string::npos) << path;
            EXPECT_EQ(content.find(kSecretNames[i]), std::string::npos) << path;
        }
        EXPECT_EQ(text.find(kSecretValues[i]), std::string::npos);
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find(kSecretValues[i]), std::string::npos) << line;
            EXPECT_EQ(line.find(kSecretNames[i]), std::string::npos) << line;
        }
    }
    // The collection replays as the machine was, whatever this process holds now.
    ScopedEnv other("AWS_LAMBDA_FUNCTION_NAME", "another-function");
    ScopedEnv replay("VMDETECT_EVIDENCE", dir.c_str());
    vmdetect::report::ResetCacheForTesting();
    EXPECT_EQ(Report().dump(), Report(VMDETECT_REPORT_NO_NETWORK).dump());
    nlohmann::json replayed = Report();
    EXPECT_EQ(replayed.value("faas.name", ""), "my-function");
    EXPECT_EQ(replayed["aws.log.group.names"], report["aws.log.group.names"]);
}

int g_vmAsked = 0;
std::shared_ptr<const vmdetect::report::Attributes> Ec2Answer(const vmdetect::cloud::Machine&) {
    ++g_vmAsked;
    return std::make_shared<const vmdetect::report::Attributes>(vmdetect::report::Attributes{
        {"cloud.provider", "aws", "imds"}, {"cloud.platform", "aws_ec2", "imds"}, {"host.id", "i-0123456789abcdef0", "imds"}});
}

// Beanstalk's instances are EC2's: their identity is asked and kept beside
// Beanstalk's platform. Lambda's sandbox has no such service to ask.
TEST(Workload, OnlyBeanstalkKeepsTheVmsIdentity) {
    vmdetect::report::SetCloudSourceForTesting(&Ec2Answer);
    for (const bool beanstalk : {true, false}) {
        SCOPED_TRACE(beanstalk);
        Machine machine(beanstalk ? Env{} : EnvFile("lambda-provided-docs-1.env"));
        if (beanstalk) {
            fs::create_directories(machine.roots.file("var/elasticbeanstalk/xray"));
            testsupport::WriteFile(machine.roots.file("var/elasticbeanstalk/xray/environment.conf"),
                                   ReadFile(DataPath("environ/beanstalk-environment-otel-1.conf")));
        }
        g_vmAsked = 0;
        const nlohmann::json report = Report();
        EXPECT_EQ(g_vmAsked, beanstalk ? 1 : 0);
        EXPECT_EQ(report.value("cloud.platform", ""), beanstalk ? "aws_elastic_beanstalk" : "aws_lambda");
        EXPECT_EQ(report.value("host.id", ""), beanstalk ? "i-0123456789abcdef0" : "");
        EXPECT_EQ(report.value("deployment.id", ""), beanstalk ? "23" : "");
    }
    vmdetect::report::SetCloudSourceForTesting(nullptr);
}

TEST(Workload, AnEnvironFileHoldsNothingButTheAllowList) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("format"), "vmdetect-evidence 1\n");
    testsupport::WriteFile(dir.file("uname"), "x86_64\n6.1.0\n");
    // A hand-made file: a credential, an entry without '=', a value with a control byte.
    testsupport::WriteFile(dir.file("environ"), std::string("AWS_SECRET_ACCESS_KEY=") + kSecretValues[0] + '\0' +
                                                    "HEROKU_DYNO_ID" + '\0' + "HEROKU_APP_ID=\x01" + '\0' +
                                                    "CONTAINER_APP_NAME=album-api" + '\0');
    auto source = vmdetect::evidence::OpenEvidence(dir.path());
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->OwnVariable("AWS_SECRET_ACCESS_KEY"));
    EXPECT_FALSE(source->OwnVariable("HEROKU_DYNO_ID"));
    EXPECT_FALSE(source->OwnVariable("HEROKU_APP_ID"));
    EXPECT_EQ(source->OwnVariable("CONTAINER_APP_NAME").value_or(""), "album-api");
    EXPECT_EQ(vmdetect::report::ReadLocal(*source).workloadPlatform, &wl::kContainerApps);
    // A collection from before the file replays with no workload.
    fs::remove(dir.file("environ"));
    EXPECT_EQ(vmdetect::report::ReadLocal(*vmdetect::evidence::OpenEvidence(dir.path())).workloadPlatform, nullptr);
}

TEST(Workload, EcsThroughTheReportAsksItsServiceAlone) {
    MetadataServer ecs;
    ecs.On(Json("/v4/0206b271", "ecs-v4-container-fargate-docs-1.json"));
    ecs.On(Json("/v4/0206b271/task", "ecs-v4-task-fargate-docs-1.json"));
    Machine machine({{"ECS_CONTAINER_METADATA_URI_V4", ecs.url() + "/v4/0206b271"}});
    EXPECT_EQ(Report(VMDETECT_REPORT_NO_NETWORK).value("cloud.platform", ""), "aws_ecs");
    EXPECT_TRUE(ecs.requests().empty());
    const nlohmann::json report = Report();
    EXPECT_EQ(report.value("container.id", ""), "cd189a933e5849daa93386466019ab50-2495160603");
    EXPECT_EQ(report["aws.log.stream.names"], nlohmann::json::array({"ecs/curl/cd189a933e5849daa93386466019ab50"}));
    EXPECT_EQ(report["sources"].value("cloud.platform", ""), "environ");
    Report();  // kept: asked once
    EXPECT_EQ(ecs.requests().size(), 2u);
    EXPECT_TRUE(ecs.unexpected().empty());
    EXPECT_TRUE(machine.ec2.requests().empty());
    // The forms without lists leave them out.
    const std::string cli = testsupport::LaunchCommand(VMDETECT_CLI_PATH);
    for (const char* form : {"--otel", "--prometheus", "--nfd"}) {
        const std::string out = testsupport::Shell(cli + " " + form + " 2>&1");
        EXPECT_EQ(out.find("log"), std::string::npos) << form << ": " << out;
        EXPECT_NE(out.find("aws_ecs"), std::string::npos) << form << ": " << out;
    }
}

// In a Fargate container the cgroup names the container too: the same id
// is one key; another is logged and the cgroup's kept.
TEST(Workload, EcsAndTheCgroupNameOneContainer) {
    const std::string cgroup = ReadFile(DataPath("container/ecs-fargate.cgroup"));
    const std::string id = "03752a671e744971a862edcee6195646-4015103728";
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same);
        std::string container = Metadata("ecs-v4-container-fargate-docs-1.json");
        if (same) container.replace(container.find("cd189a933e5849daa93386466019ab50-2495160603"), id.size(), id);
        MetadataServer ecs;
        ecs.On(Route::Get("/v4/c").Body(container));
        ecs.On(Json("/v4/c/task", "ecs-v4-task-fargate-docs-1.json"));
        testsupport::LogCapture log(4);
        Machine machine({{"ECS_CONTAINER_METADATA_URI_V4", ecs.url() + "/v4/c"}});
        testsupport::WriteFile(machine.roots.file(".dockerenv"), "");
        fs::create_directories(machine.roots.file("self"));
        testsupport::WriteFile(machine.roots.file("self/cgroup"), cgroup);
        const nlohmann::json report = Report();
        EXPECT_EQ(report.value("container.id", ""), id);
        EXPECT_EQ(report["sources"].value("container.id", ""), "cgroup");
        EXPECT_EQ(log.contains("of the task metadata differs"), !same);
    }
}

}  // namespace
