// Finding a provider by file name: the folders of $Z3D_PROVIDER_PATH in
// order, then the installed provider folder beside the library; a path with
// a slash is never searched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "softhost_support.h"

namespace {
namespace fs = std::filesystem;

// Two folders A and B under a fresh temporary folder, and the variable put
// back as it was afterwards.
class ProviderSearch : public ::testing::Test {
protected:
    // The process id in the folder name keeps test processes running at the same time apart;
    // anything left under that name by an earlier run is removed first.
    void SetUp() override {
        // Copied at once, since a later setenv may invalidate the pointer getenv returned. An
        // empty optional means the variable was unset, which differs from set but empty.
        if (const char* old = std::getenv("Z3D_PROVIDER_PATH")) saved_ = old;
        root_ = fs::temp_directory_path() / ("softhost-search-" + std::to_string(getpid()));
        fs::remove_all(root_);
        a_ = root_ / "a";
        b_ = root_ / "b";
        fs::create_directories(a_);
        fs::create_directories(b_);
    }
    void TearDown() override {
        if (saved_) setenv("Z3D_PROVIDER_PATH", saved_->c_str(), 1);
        else unsetenv("Z3D_PROVIDER_PATH");
        fs::remove_all(root_);
    }
    // copy_file throws if the target already exists, so a folder can take the provider only once
    // until its copy is removed.
    void put(const fs::path& folder) { fs::copy_file(SOFTHOST_FAKE_PROVIDER, folder / "fake.so"); }
    // The expected text is compared character for character. canonical resolves symbolic links and
    // throws if the library does not exist.
    static std::string installed() {
        return (fs::canonical(SOFTHOST_LIBRARY).parent_path() / "z3d/providers").lexically_normal().string();
    }

    std::optional<std::string> saved_;
    fs::path root_;
    fs::path a_;
    fs::path b_;
};

TEST_F(ProviderSearch, LooksInTheVariablesFoldersInOrderThenTheInstalledFolder) {
    put(b_);
    struct Case {
        const char* what;
        std::string variable;
        // Whether folder a also holds a copy during this case; b holds one throughout.
        bool in_a;
        std::string found;
        std::vector<std::string> path;
    };
    const std::string a = a_.string(), b = b_.string();
    // In the last case "::" + b + ":" splits into two empty entries, b and another empty one, so
    // just b and the installed folder remain.
    const std::vector<Case> cases = {
        {"only in the second folder", a + ":" + b, false, b + "/fake.so", {a, b, installed()}},
        {"the first folder wins", a + ":" + b, true, a + "/fake.so", {a, b, installed()}},
        {"empty entries are skipped, not the working folder", "::" + b + ":", false, b + "/fake.so", {b, installed()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.in_a) put(a_);
        setenv("Z3D_PROVIDER_PATH", c.variable.c_str(), 1);
        EXPECT_EQ(softhost::provider_search_path(), c.path);
        EXPECT_EQ(softhost::find_provider("fake.so"), c.found);
        // Keeps the second case's copy out of later ones; where nothing was put, remove just
        // returns false.
        fs::remove(a_ / "fake.so");
    }
    unsetenv("Z3D_PROVIDER_PATH");
    EXPECT_EQ(softhost::installed_provider_folder(), installed());
    EXPECT_EQ(softhost::provider_search_path(), std::vector<std::string>{installed()});
}

TEST_F(ProviderSearch, APathWithASlashIsUsedAsItIs) {
    put(a_);
    setenv("Z3D_PROVIDER_PATH", a_.string().c_str(), 1);
    // Folder a holds a fake.so and is on the path, so a search would return a's copy instead of
    // the unchanged text.
    EXPECT_EQ(softhost::find_provider("./fake.so"), "./fake.so");
    EXPECT_EQ(softhost::find_provider("sub/fake.so"), "sub/fake.so");
    softhost::Host host;
    // This relies on the working directory having no loadable fake.so.
    EXPECT_THROW(host.load_provider("./fake.so"), softhost::Error) << "not looked up in the search path";
}

TEST_F(ProviderSearch, ANameFoundNowhereNamesEveryFolderLookedIn) {
    // Both folders exist but stay empty, so the search has to run through to the installed one.
    setenv("Z3D_PROVIDER_PATH", (a_.string() + ":" + b_.string()).c_str(), 1);
    softhost::Host host;
    try {
        host.load_provider("fake.so");
        FAIL() << "loaded a provider that is in no folder";
    } catch (const softhost::Error& e) {
        const std::string text = e.what();
        for (const std::string& part : {std::string("'fake.so' not found"), a_.string(), b_.string(), installed()})
            EXPECT_NE(text.find(part), std::string::npos) << text << "\nlacks " << part;
    }
    EXPECT_THROW(softhost::find_provider(""), softhost::Error);
}

TEST_F(ProviderSearch, TheHostLoadsAProviderByName) {
    put(b_);
    setenv("Z3D_PROVIDER_PATH", b_.string().c_str(), 1);
    softhost::Host host;
    const uint32_t provider = host.load_provider("fake.so");
    // The interface must report the same handle that loading by name returned.
    EXPECT_EQ(host.interface("Fake services").provider(), provider);
}

} // namespace
