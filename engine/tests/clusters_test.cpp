// SPDX-License-Identifier: GPL-2.0-or-later
// The engine object on its own: the state a fresh one is in, what
// clear_caches empties and keeps, the locks, and file records as values.
#include "view/clusters.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <string>

// A fresh engine describes a one-block device with one cluster, has an empty
// file list and caches, a single empty coarse cell and both quiet flags set.
TEST(Clusters, FreshState)
{
    Clusters engine;
    EXPECT_TRUE(engine.files.empty());
    EXPECT_EQ(engine.device_blocks, 1u);
    EXPECT_EQ(engine.cluster_size, 3500u);
    EXPECT_EQ(engine.get_actual_cluster_size(), 3500u);
    EXPECT_EQ(engine.cluster_count, 1u);
    EXPECT_TRUE(engine.cluster_cache.empty());
    EXPECT_TRUE(engine.cached_ranges.empty());
    EXPECT_EQ(engine.coarse_chunk, 1u);
    ASSERT_EQ(engine.coarse_map.size(), 1u);
    EXPECT_TRUE(engine.coarse_map[0].empty());
    EXPECT_TRUE(engine.quiet_open_errors);
    EXPECT_TRUE(engine.quiet_fiemap_errors);
    EXPECT_EQ(&engine.get_files(), &engine.files);
}

// A cluster no fill has reached reads as free, unfragmented and empty, and
// the looked-up record stays in the cache.
TEST(Clusters, UnfilledClusterReadsAsFree)
{
    Clusters engine;
    for (int32_t index : {0, 12345, -1}) {
        SCOPED_TRACE(index);
        const Clusters::cluster_info& info = engine.cluster_cache[index];
        EXPECT_EQ(info.free, 1);
        EXPECT_EQ(info.fragmented, 0);
        EXPECT_TRUE(info.files.empty());
    }
    EXPECT_EQ(engine.cluster_cache.size(), 3u);
}

// clear_caches drops the filled clusters and ranges, nothing else.
TEST(Clusters, ClearCachesKeepsEverythingElse)
{
    Clusters engine;
    Clusters::f_info record;
    record.name = "/a";
    record.extents = {{10, 5}};
    engine.files.append(record);
    engine.device_blocks = 100000;
    engine.cluster_size = 1000;
    engine.cluster_count = 100;
    engine.coarse_chunk = 2000;
    engine.coarse_map.assign(50, {0});
    engine.cluster_cache[3].free = 0;
    engine.cluster_cache[3].files = {0};
    engine.cached_ranges.add(boost::icl::interval<uint64_t>::right_open(0, 3500));

    engine.clear_caches();

    EXPECT_TRUE(engine.cluster_cache.empty());
    EXPECT_TRUE(engine.cached_ranges.empty());
    ASSERT_EQ(engine.files.size(), 1u);
    EXPECT_EQ(engine.files[0].name, "/a");
    EXPECT_EQ(engine.device_blocks, 100000u);
    EXPECT_EQ(engine.cluster_size, 1000u);
    EXPECT_EQ(engine.cluster_count, 100u);
    EXPECT_EQ(engine.coarse_chunk, 2000u);
    EXPECT_EQ(engine.coarse_map.size(), 50u);
}

// Each lock guards its own data: the clusters lock leaves the records free to
// grow, and a hold on the records keeps appends out but not clusters_mutex.
TEST(Clusters, LocksGuardTheirOwnData)
{
    Clusters engine;
    {
        Clusters::ClustersLock clusters(engine);
        EXPECT_EQ(pthread_mutex_trylock(&engine.clusters_mutex), EBUSY);
        std::thread([&engine] { engine.add_record(Clusters::f_info{}); }).join(); // hangs if the store were held
    }
    std::atomic<bool> appended{false};
    std::thread appender;
    {
        Clusters::FilesLock files(engine);
        EXPECT_EQ(pthread_mutex_trylock(&engine.clusters_mutex), 0);
        EXPECT_EQ(pthread_mutex_unlock(&engine.clusters_mutex), 0);
        appender = std::thread([&] {
            engine.add_record(Clusters::f_info{});
            appended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(appended) << "an append went in while the records were held";
        EXPECT_EQ(files.size(), 1u);
    }
    appender.join();
    EXPECT_TRUE(appended);
    EXPECT_EQ(engine.files.size(), 2u);
}

// A copied record owns its name and runs: changing or dropping the copy
// leaves the original as it was.
TEST(Clusters, RecordCopiesAreIndependent)
{
    Clusters::f_info original;
    original.name = "/mnt/data/file";
    original.extents = {{100, 8}, {300, 2}};
    original.severity = 1.5;
    original.fragmented = 0;
    original.is_dir = 0;
    original.size = 40960;
    {
        Clusters::f_info copy = original;
        copy.name += ".changed";
        copy.extents[0].start = 7;
        copy.extents.push_back({900, 1});
        copy.severity = 3.0;
    }
    Clusters engine;
    engine.files.append(original);
    original.extents.clear();
    EXPECT_EQ(engine.files[0].name, "/mnt/data/file");
    ASSERT_EQ(engine.files[0].extents.size(), 2u);
    EXPECT_EQ(engine.files[0].extents[0].start, 100u);
    EXPECT_EQ(engine.files[0].severity, 1.5);
    EXPECT_EQ(engine.files[0].size, 40960);
}

// The lock order every thread follows is clusters_mutex, then the records;
// the guards take and give back, and a debug build stops at once on the
// reverse order instead of deadlocking some day.
TEST(Clusters, LocksFollowOneOrder)
{
    Clusters engine;
    {
        Clusters::ClustersLock clusters(engine);
        Clusters::FilesLock files(engine);
    }
    EXPECT_EQ(pthread_mutex_trylock(&engine.clusters_mutex), 0);
    pthread_mutex_unlock(&engine.clusters_mutex);
    {
        Clusters::FilesLock files(engine);
        Clusters::FilesLock again(engine); // a nested hold of the records finds them held, not locked out
        EXPECT_EQ(engine.files.size(), 0u);
    }
#ifndef NDEBUG
    EXPECT_DEATH(
        {
            Clusters::FilesLock files(engine);
            Clusters::ClustersLock clusters(engine);
        },
        "clusters_mutex is taken before the record store");
#endif
}
