// What the disk manager needs of the computers that use its disks: the
// computer registry implements it. The manager only ever calls it from a
// job posted to the core's job pool, never while holding its own lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

class CVirtualDisk;

class CLunUsers
{
public:
    // Every computer session but `skipComputer` (0 skips none) lets go of
    // the disk; `forget` also drops it from the sessions' disk lists.
    virtual void DelLun(uint32_t diskId, bool forget, uint32_t skipComputer) = 0;
    // The computers that boot from the edited system disk are refreshed.
    virtual void OnEditLun(uint32_t diskId) = 0;
    // Keeps the closed disks alive until no logical unit uses them any
    // more: client disks reach their base by plain pointer. False when a
    // unit still held one of them when the wait ran out.
    virtual bool CheckLunClosed(std::list<std::shared_ptr<CVirtualDisk>> disks) = 0;

protected:
    ~CLunUsers() = default;
};
