// A server settings store in a temporary program folder, with helpers that
// reload the settings file into a second store and compare the two.
#pragma once

#include "OrvaneDiskAPI/records/OptioniSCSI.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <cstdlib>
#include <memory>
#include <string>

class StoreFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.path().empty());
        m_Program = m_Temp / "prog";
        boost::filesystem::create_directories(m_Program);
        m_Store = std::make_unique<COptionISCSI>(m_Program);
    }
    void TearDown() override
    {
        m_Store.reset();
    }

    // The whole tree as XML, defaults and secrets included.
    static std::wstring Snapshot(COptionISCSI& store)
    {
        CMarkup markup;
        store.Export_(markup, static_cast<const uint32_t*>(nullptr), 0, false);
        return markup.GetDoc();
    }
    // Saves, loads the file into a fresh store and compares.
    void ExpectReloadsEqual()
    {
        ASSERT_TRUE(m_Store->Save());
        COptionISCSI reloaded(m_Program);
        ASSERT_TRUE(reloaded.Load());
        EXPECT_EQ(Snapshot(reloaded), Snapshot(*m_Store));
    }
    TreeListItemPtr Root() { return m_Store->m_pOption; }

    CTempDir m_Temp{"orvane-store"};
    boost::filesystem::path m_Program;
    std::unique_ptr<COptionISCSI> m_Store;
};
