// A scratch folder per test, removed afterwards, for the tests that run the
// renderer on files of their own.
#ifndef Z3D_TESTS_RENDER_SCRATCH_FOLDER_H
#define Z3D_TESTS_RENDER_SCRATCH_FOLDER_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

class ScratchFolder : public ::testing::Test {
protected:
    explicit ScratchFolder(std::string kind) : kind_(std::move(kind)) {}

    void SetUp() override {
        // A parameterised test's name holds a slash: one folder, not two.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir = std::filesystem::temp_directory_path() /
              ("z3d-render-" + kind_ + "-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The names in the folder, hidden ones included.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;

private:
    std::string kind_;
};

#endif // Z3D_TESTS_RENDER_SCRATCH_FOLDER_H
