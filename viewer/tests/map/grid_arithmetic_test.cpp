// SPDX-License-Identifier: GPL-2.0-or-later
// Grid, zoom, pixel-to-cluster and status-text arithmetic of the map, checked
// without a window.
#include "map/fragmap-widget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <locale>

TEST(GridArithmetic, ColumnsAndRowsAtBoundaries)
{
    struct Case {
        int pixels;
        int columns;
        int rows;
    };
    // Seven pixels per cell; a partly visible last row counts, a partly
    // visible last column does not.
    const Case cases[] = {
        {0, 1, 1},  {1, 1, 1},  {7, 1, 1},  {8, 1, 2},   {14, 1, 2},
        {15, 2, 3}, {50, 7, 8}, {400, 57, 58}, {1920, 274, 275},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixels);
        EXPECT_EQ(Fragmap::columns_for_width(c.pixels), c.columns);
        EXPECT_EQ(Fragmap::rows_for_height(c.pixels), c.rows);
    }
}

TEST(GridArithmetic, RowsNeededForClusters)
{
    struct Case {
        unsigned long long clusters;
        int columns;
        int rows;
    };
    const Case cases[] = {
        {1, 1, 1}, {10, 57, 1}, {57, 57, 1}, {58, 57, 2}, {1ULL << 30, 1, 1 << 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusters);
        EXPECT_EQ(Fragmap::rows_for_clusters(c.clusters, c.columns), c.rows);
    }
}

TEST(GridArithmetic, ZoomSteps)
{
    struct Case {
        unsigned long long size;
        GdkScrollDirection direction;
        unsigned long long zoomed;
    };
    const Case cases[] = {
        {3500, GDK_SCROLL_UP, 3043},   {3500, GDK_SCROLL_DOWN, 4024},
        {20, GDK_SCROLL_DOWN, 22},     {1, GDK_SCROLL_DOWN, 2},
        {2, GDK_SCROLL_DOWN, 3},       {7, GDK_SCROLL_DOWN, 8},
        {1, GDK_SCROLL_UP, 1},         {2, GDK_SCROLL_UP, 1},
        {3500, GDK_SCROLL_LEFT, 3500}, {3500, GDK_SCROLL_RIGHT, 3500},
        {3500, GDK_SCROLL_SMOOTH, 3500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " direction " + std::to_string(c.direction));
        EXPECT_EQ(Fragmap::zoomed_cluster_size(c.size, c.direction), c.zoomed);
    }
}

// The zoom is meant as the truncated exact product (or quotient) of the size
// with the double nearest 1.15. Derive that exactly from the double's bits
// and compare over a long range of sizes, including every multiple of 20
// and of 23 where the integer shortcut could be off by one.
TEST(GridArithmetic, ZoomMatchesExactProductWithDoubleFactor)
{
    using u128 = unsigned __int128;
    const u128 mantissa = (u128)std::ldexp(1.15, 52); // 1.15 lies in [1, 2): exact
    for (unsigned long long size = 1; size <= 2000000; ++size) {
        unsigned long long out = (unsigned long long)((u128(size) * mantissa) >> 52);
        if (out == size)
            out = size + 1;
        unsigned long long in = (unsigned long long)((u128(size) << 52) / mantissa);
        if (in == 0)
            in = 1;
        ASSERT_EQ(Fragmap::zoomed_cluster_size(size, GDK_SCROLL_DOWN), out) << size;
        ASSERT_EQ(Fragmap::zoomed_cluster_size(size, GDK_SCROLL_UP), in) << size;
    }
}

TEST(GridArithmetic, ClusterUnderPointer)
{
    struct Case {
        double x, y;
        int first_row;
        unsigned long long clusters;
        unsigned long long cluster;
    };
    // 57 columns throughout.
    const Case cases[] = {
        {0, 0, 0, 1000, 0},
        {6.9, 6.9, 0, 1000, 0},       // the gap right of and below a box is that box's
        {7, 0, 0, 1000, 1},
        {0, 7, 0, 1000, 57},
        {399, 0, 0, 1000, 57},        // strip right of the last full column: next row
        {399, 0, 0, 57, 56},          // ... or the last cluster when there is none
        {20, 300, 0, 100, 99},        // below the last cluster
        {0, 0, 2, 1000, 114},         // scrolled by two rows
        {3, -3, 0, 1000, 0},          // truncation toward zero keeps row 0
        {3, -7, 0, 1000, 999},        // a negative index names the last cluster
        {-6.5, 0, 1, 1000, 57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(Fragmap::cluster_at(c.x, c.y, c.first_row, 57, c.clusters), c.cluster);
    }
}

TEST(GridArithmetic, FirstRowFollowsTopBlock)
{
    EXPECT_EQ(Fragmap::first_row_at(0, 3500, 57), 0);
    EXPECT_EQ(Fragmap::first_row_at(57 * 3500 - 1, 3500, 57), 0);
    EXPECT_EQ(Fragmap::first_row_at(57 * 3500, 3500, 57), 1);
    EXPECT_EQ(Fragmap::first_row_at((1ULL << 31) * 4, 4, 1 << 20), 1 << 11);
}

// A scan read from the file system's metadata says so after the cluster;
// one read file by file adds nothing.
TEST(GridArithmetic, ReadingNote)
{
    EXPECT_EQ(Fragmap::reading_note(""), "");
    EXPECT_EQ(Fragmap::status_text(0, 1, 512) + Fragmap::reading_note("from the btrfs tree"),
              "Cluster 0, 1 block(s) in cluster (512 B); records read from the btrfs tree");
}

// Cluster numbers are plain digits in every locale; only the byte size
// follows the locale.
TEST(GridArithmetic, StatusText)
{
    EXPECT_EQ(Fragmap::status_text(1234, 3500, 4096),
              "Cluster 1234, 3500 block(s) in cluster (13.7 MiB)");
    EXPECT_EQ(Fragmap::status_text(0, 1, 512), "Cluster 0, 1 block(s) in cluster (512 B)");

    const std::locale saved;
    try {
        std::locale::global(std::locale("en_US.UTF-8"));
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "locale en_US.UTF-8 is not installed here";
    }
    EXPECT_EQ(Fragmap::status_text(1234567, 10001, 1024),
              "Cluster 1234567, 10001 block(s) in cluster (9.8 MiB)");
    EXPECT_EQ(Fragmap::status_text(7, 1000, 1), "Cluster 7, 1000 block(s) in cluster (1,000 B)");
    std::locale::global(saved);
}
