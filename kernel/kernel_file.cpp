// Files: a handle table over disk files and in-memory files, each handle
// with a 64 KiB buffer.
//
// The buffer of a handle covers bytes [bufStart, bufStart + bufLen) of the
// file; inside it [dirtyLo, dirtyHi) holds writes not yet on the backend.
// Handles on one file share a node whose generation changes whenever any
// of them changes the file's contents; a handle whose generation is behind
// drops its buffer before it uses it again. At most one handle of a node
// holds dirty bytes at a time: a handle that falls behind flushes the others
// before it goes on. So several handles on one file stay coherent, and the
// fast path of a small transfer stays a range check and a copy.
//
// A buffered write is accepted only when its bytes are sure to reach the
// file: space up to its end is reserved on the backend first (the node's
// reserved mark; reserving ahead keeps it a compare for most writes), and a
// write past the process's file-size limit is refused. A full disk or a size
// limit then shows in the kernFileWrite that meets it, never only in a flush
// at close, whose result nobody reads.
//
// A disk file's node also keeps the small windows its handles read after a
// jump (read_cache.h), and outlives its last handle while it keeps any: a
// walk over the same file's chunks, after it was closed and opened again,
// reads them from memory. What the cache holds is checked at every open of
// the file, whether other handles have it open or not, against the file as
// the kernel last knew it to match the cache: its stamp (size and times,
// KernOsStamp; its identity picks the node) and its first kHeadBytes bytes.
// That knowledge is taken before the cache takes its first block, at every
// open, and around every change the kernel makes itself: before it, a stamp
// that moved means another program changed the file, and the cache goes;
// after it, the new stamp is the kernel's own, and its own writes are
// copied into the first bytes it knows. So a change from outside is seen at
// the next open however it came: while our handles were open or not, with
// its times put back (the change time moves all the same) or made within
// one tick of a coarse clock (then its first bytes tell it; an animation's
// header holds its size and frame count). Not seen: a rewrite from outside
// that keeps the size, falls in the same clock tick as our last look and
// leaves the first bytes as they were (nor a new file of that kind under a
// reused identity); and, as with any buffered reads, what a handle already
// holds in its buffer while it stays open.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/kernel_internal.h"
#include "kernel/read_cache.h"

namespace {

const int32_t kBufferSize = 64 * 1024;
// Transfers of at least this size go straight to the backend.
const int32_t kDirectSize = kBufferSize / 2;
// The first refill after a jump.
const int32_t kFirstWindow = 512;
const int32_t kMaxHandles = 1024;
// The first bytes of a disk file that an open compares (a FLIC header).
const int32_t kHeadBytes = 128;
// Closed files whose nodes are kept for their read caches.
const int32_t kKeptFiles = 4;
const char kMemPrefix[] = "mem:";

struct FileNode {
    FileNode *next;
    int32_t handles;
    int32_t writers; // handles opened for writing
    uint64_t generation;
    bool isMem;
    // Disk files.
    KernOsId id;
    // In-memory files: listed while a name refers to them.
    bool listed;
    char *name;
    unsigned char *bytes;
    int64_t size;
    int64_t capacity;
    // The backend holds space up to here: writes that end below it need no
    // reservation.
    int64_t reserved;
    // Space was reserved behind the file's end, to be given back when the
    // last writer closes.
    bool reservedAhead;
    // Disk files: what was read in small windows (null until then), kept
    // past the last close while it holds blocks.
    ReadCache *cache;
    bool kept;
    uint64_t keptOrder;
    // While the cache holds blocks: the file as the kernel last knew it to
    // hold what they hold, its stamp and its first headLen bytes (-1: not
    // known).
    KernOsStamp stamp;
    int32_t headLen;
    unsigned char head[kHeadBytes];
};

struct KernFile {
    FileNode *node;
    unsigned char *buf;
    int64_t pos;
    int64_t bufStart;
    int32_t bufLen;
    int32_t dirtyLo;
    int32_t dirtyHi; // dirtyHi == 0: nothing dirty
    int32_t window;  // bytes the next refill asks for
    int fd;
    bool writable;
    bool writeFailed; // a flush lost bytes: later writes report nothing written
    uint64_t generation;
    int64_t sizeLimit; // no write may end past this (the file-size limit)
};

KernFile *handleTable[kMaxHandles];
FileNode *nodeList;
bool memFilesEnabled;
int32_t lostWriteBacks;
uint64_t closes;
int64_t diskReads;

inline KernFile *lookup(int32_t handle)
{
    if (static_cast<uint32_t>(handle) >= static_cast<uint32_t>(kMaxHandles))
        return nullptr;
    return handleTable[handle];
}

// --- What the cache is checked against ---------------------------------------

inline bool caching(const FileNode *node)
{
    return readCacheBlocks(node->cache) > 0;
}

// A look at the file's size and times (none under the test seam's
// kernTestSameFileTimes).
inline void seamTimes(KernOsStamp *stamp)
{
    if (KERN_UNLIKELY(kernSeam.sameFileTimes)) {
        stamp->modified = 0;
        stamp->changed = 0;
        stamp->born = 0;
    }
}

bool lookAt(int fd, KernOsStamp *stamp)
{
    if (!kernOsStampOf(fd, stamp))
        return false;
    seamTimes(stamp);
    return true;
}

// The file changed behind the kernel's back: nothing it read holds.
void forgetFile(FileNode *node)
{
    readCacheClear(node->cache);
    node->headLen = -1;
}

// The file's first bytes into out (kHeadBytes); how many it has, or -1.
int32_t readHead(int fd, unsigned char *out)
{
    diskReads++;
    const int64_t got = kernOsReadAt(fd, 0, out, kHeadBytes);
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

// The cache is about to take its first block: the file as it is now,
// before that block is read, is what later opens compare. false when the
// system cannot tell (then nothing is kept).
bool startCache(FileNode *node, int fd)
{
    if (!lookAt(fd, &node->stamp))
        return false;
    node->headLen = readHead(fd, node->head);
    return node->headLen >= 0;
}

// An open finds the file's node (kept since its last close, or open through
// other handles): its cache stays only while the file has the stamp and
// the first bytes that the kernel last knew (one read of kHeadBytes).
void lookAtOpen(FileNode *node, const KernOsStamp &now, int fd)
{
    if (caching(node)) {
        unsigned char head[kHeadBytes];
        int32_t headLen = -1;
        if (!sameStamp(node->stamp, now) || node->headLen < 0 ||
            (headLen = readHead(fd, head)) != node->headLen ||
            memcmp(head, node->head, static_cast<size_t>(headLen)) != 0)
            forgetFile(node);
    }
    node->stamp = now;
}

// Around a change the kernel makes to a file it caches: before it, a stamp
// other than the one the kernel knows is a change from outside, which the
// stamp after it would hide; after it, the stamp is the kernel's own.
void beforeChange(FileNode *node, int fd)
{
    KernOsStamp now;
    if (caching(node) && (!lookAt(fd, &now) || !sameStamp(now, node->stamp)))
        forgetFile(node);
}

void afterChange(FileNode *node, int fd)
{
    if (!caching(node))
        return;
    if (!lookAt(fd, &node->stamp)) {
        forgetFile(node);
        return;
    }
    // A file grown without a write (a cut past its end, reserved space)
    // grew by zeros.
    const int64_t end = node->stamp.size < kHeadBytes ? node->stamp.size : kHeadBytes;
    if (node->headLen >= 0 && node->headLen < end) {
        memset(node->head + node->headLen, 0, static_cast<size_t>(end - node->headLen));
        node->headLen = static_cast<int32_t>(end);
    }
}

// The kernel wrote count bytes at offset: the first bytes it knows follow.
void patchHead(FileNode *node, int64_t offset, const void *bytes, int64_t count)
{
    if (node->headLen < 0 || offset >= kHeadBytes || count <= 0)
        return;
    if (offset > node->headLen)
        memset(node->head + node->headLen, 0, static_cast<size_t>(offset - node->headLen));
    const int64_t n = count < kHeadBytes - offset ? count : kHeadBytes - offset;
    memcpy(node->head + offset, bytes, static_cast<size_t>(n));
    if (offset + n > node->headLen)
        node->headLen = static_cast<int32_t>(offset + n);
}

// --- Backends --------------------------------------------------------------

bool memReserve(FileNode *node, int64_t size)
{
    if (size <= node->capacity)
        return true;
    int64_t capacity = node->capacity < 4096 ? 4096 : node->capacity;
    while (capacity < size)
        capacity *= 2;
    void *grown = realloc(node->bytes, static_cast<size_t>(capacity));
    if (!grown)
        return false;
    node->bytes = static_cast<unsigned char *>(grown);
    node->capacity = capacity;
    return true;
}

// Sets an in-memory file's size; new bytes are zero.
bool memResize(FileNode *node, int64_t size)
{
    if (!memReserve(node, size))
        return false;
    if (size > node->size)
        memset(node->bytes + node->size, 0, static_cast<size_t>(size - node->size));
    node->size = size;
    return true;
}

int64_t backendRead(KernFile *f, int64_t offset, void *buffer, int64_t count)
{
    FileNode *node = f->node;
    if (!node->isMem) {
        diskReads++;
        return kernOsReadAt(f->fd, offset, buffer, count);
    }
    if (offset >= node->size)
        return 0;
    int64_t n = node->size - offset < count ? node->size - offset : count;
    memcpy(buffer, node->bytes + offset, static_cast<size_t>(n));
    return n;
}

int64_t backendWrite(KernFile *f, int64_t offset, const void *buffer, int64_t count)
{
    FileNode *node = f->node;
    if (!node->isMem) {
        readCacheForget(node->cache, offset, offset + count);
        beforeChange(node, f->fd);
        const int64_t put = KERN_UNLIKELY(kernSeamKillAt != 0)
                                ? kernSeamDiskWrite(f->fd, offset, buffer, count)
                                : kernOsWriteAt(f->fd, offset, buffer, count);
        patchHead(node, offset, buffer, put);
        afterChange(node, f->fd);
        return put;
    }
    if (offset + count > node->size && !memResize(node, offset + count))
        return -1;
    memcpy(node->bytes + offset, buffer, static_cast<size_t>(count));
    return count;
}

bool backendTruncate(KernFile *f, int64_t size)
{
    FileNode *node = f->node;
    if (!node->isMem) {
        readCacheForget(node->cache, size, INT64_MAX);
        beforeChange(node, f->fd);
        if (KERN_UNLIKELY(kernSeamKillAt != 0))
            kernSeamDiskCut();
        const bool cut = kernOsTruncate(f->fd, size);
        if (!cut)
            node->headLen = -1;
        else if (node->headLen > size)
            node->headLen = static_cast<int32_t>(size);
        afterChange(node, f->fd);
        return cut;
    }
    return memResize(f->node, size);
}

int64_t backendSize(KernFile *f)
{
    if (!f->node->isMem)
        return kernOsSize(f->fd);
    return f->node->size;
}

// Space for bytes up to end on the backend, before a write there is taken.
bool reserveTo(KernFile *f, int64_t end)
{
    FileNode *node = f->node;
    if (node->isMem) {
        if (!memReserve(node, end))
            return false;
        node->reserved = node->capacity;
        return true;
    }
    int64_t reached = node->reserved;
    beforeChange(node, f->fd);
    const bool reservedNow = kernOsReserve(f->fd, node->reserved, end, &reached);
    afterChange(node, f->fd);
    if (!reservedNow)
        return false;
    if (reached > end)
        node->reservedAhead = true;
    node->reserved = reached;
    return true;
}

// --- Buffer ----------------------------------------------------------------

// Writes the dirty bytes out. A failure cannot be reported to the writes
// that buffered them; the handle remembers it, refuses later writes and
// fails its close, and the kernel counts it for hosts.
void flush(KernFile *f)
{
    if (f->dirtyHi == 0)
        return;
    const int32_t count = f->dirtyHi - f->dirtyLo;
    if (backendWrite(f, f->bufStart + f->dirtyLo, f->buf + f->dirtyLo, count) != count) {
        f->writeFailed = true;
        lostWriteBacks++;
    }
    f->dirtyLo = 0;
    f->dirtyHi = 0;
}

void flushOthers(KernFile *f)
{
    if (f->node->handles <= 1)
        return;
    for (int32_t i = 0; i < kMaxHandles; i++) {
        KernFile *g = handleTable[i];
        if (g && g != f && g->node == f->node)
            flush(g);
    }
}

void flushNode(FileNode *node)
{
    if (node->handles == 0)
        return;
    for (int32_t i = 0; i < kMaxHandles; i++) {
        KernFile *g = handleTable[i];
        if (g && g->node == node)
            flush(g);
    }
}

void dropBuffer(KernFile *f)
{
    f->bufStart = f->pos;
    f->bufLen = 0;
    f->dirtyLo = 0;
    f->dirtyHi = 0;
}

// Brings a handle up to date with the other handles of its file.
void makeCurrent(KernFile *f)
{
    if (f->generation == f->node->generation)
        return;
    flushOthers(f);
    // Whoever moved the generation on flushed this handle first.
    dropBuffer(f);
    f->generation = f->node->generation;
}

// The file's contents changed through f.
inline void touch(KernFile *f)
{
    f->generation = ++f->node->generation;
}

int64_t logicalSize(KernFile *f)
{
    makeCurrent(f);
    int64_t size = backendSize(f);
    if (size < 0)
        return -1;
    // Clean buffered bytes are on the backend already.
    int64_t dirtyEnd = f->dirtyHi > 0 ? f->bufStart + f->dirtyHi : 0;
    return dirtyEnd > size ? dirtyEnd : size;
}

inline void copySmall(void *to, const void *from, int32_t count)
{
    switch (count) {
    case 0:
        break;
    case 1:
        *static_cast<unsigned char *>(to) = *static_cast<const unsigned char *>(from);
        break;
    case 2:
        memcpy(to, from, 2);
        break;
    case 4:
        memcpy(to, from, 4);
        break;
    default:
        memcpy(to, from, static_cast<size_t>(count));
        break;
    }
}

// Fills the buffer from the position (bufStart) with the window, or with
// rest bytes when more. The first window after a jump, for a read of at
// most a cached block: the block from the node's read cache when it holds
// it (the buffer then holds just that block), else the window from the
// file, whose first block goes into the cache.
int64_t refill(KernFile *f, int32_t rest)
{
    FileNode *node = f->node;
    bool small = f->window == kFirstWindow && rest <= kCachedBlock && !node->isMem;
    if (small && readCacheFetch(node->cache, f->pos, f->buf))
        return kCachedBlock;
    if (small && !caching(node))
        small = startCache(node, f->fd);
    const int64_t got = backendRead(f, f->pos, f->buf, f->window >= rest ? f->window : rest);
    if (small && got >= kCachedBlock) {
        if (!node->cache)
            node->cache = readCacheNew();
        readCacheStore(node->cache, f->pos, f->buf);
    }
    return got;
}

int32_t readSlow(KernFile *f, unsigned char *out, int32_t count)
{
    makeCurrent(f);
    if (count > INT32_MAX - f->pos)
        count = static_cast<int32_t>(INT32_MAX - f->pos);
    int32_t done = 0;
    if (f->pos >= f->bufStart && f->pos < f->bufStart + f->bufLen) {
        int32_t offset = static_cast<int32_t>(f->pos - f->bufStart);
        int32_t part = f->bufLen - offset < count ? f->bufLen - offset : count;
        memcpy(out, f->buf + offset, static_cast<size_t>(part));
        done = part;
        f->pos += part;
    }
    int32_t rest = count - done;
    if (rest == 0)
        return done;
    flush(f);
    if (rest >= kDirectSize) {
        int64_t got = backendRead(f, f->pos, out + done, rest);
        if (got > 0) {
            done += static_cast<int32_t>(got);
            f->pos += got;
        }
        return done;
    }
    // A refill that continues the buffer, or skips forward less than a
    // window past it (a walk over small chunks), doubles the window; one
    // after a longer jump starts small again, so that walking headers across
    // a file of large chunks does not read whole buffers.
    const int64_t bufEnd = f->bufStart + f->bufLen;
    const bool nearAhead = f->bufLen > 0 && f->pos >= bufEnd && f->pos - bufEnd < f->window;
    f->window = nearAhead ? (f->window < kBufferSize / 2 ? f->window * 2 : kBufferSize) : kFirstWindow;
    f->bufStart = f->pos;
    const int64_t got = refill(f, rest);
    f->bufLen = got > 0 ? static_cast<int32_t>(got) : 0;
    int32_t part = f->bufLen < rest ? f->bufLen : rest;
    memcpy(out + done, f->buf, static_cast<size_t>(part));
    f->pos += part;
    return done + part;
}

inline bool fitsBuffer(const KernFile *f, int32_t count)
{
    return f->pos >= f->bufStart && f->pos <= f->bufStart + f->bufLen &&
           f->pos + count <= f->bufStart + kBufferSize;
}

inline void writeIntoBuffer(KernFile *f, const void *data, int32_t count)
{
    int32_t offset = static_cast<int32_t>(f->pos - f->bufStart);
    copySmall(f->buf + offset, data, count);
    if (f->dirtyHi == 0) {
        f->dirtyLo = offset;
        f->dirtyHi = offset + count;
    } else {
        if (offset < f->dirtyLo)
            f->dirtyLo = offset;
        if (offset + count > f->dirtyHi)
            f->dirtyHi = offset + count;
    }
    if (offset + count > f->bufLen)
        f->bufLen = offset + count;
    f->pos += count;
    touch(f);
}

// Makes room in the buffer for a small write at the position.
void flushIfFull(KernFile *f, int32_t count)
{
    if (count < kDirectSize && !fitsBuffer(f, count)) {
        flush(f);
        dropBuffer(f);
    }
}

int32_t writeSlow(KernFile *f, const unsigned char *data, int32_t count)
{
    makeCurrent(f);
    flushIfFull(f, count);
    if (f->writeFailed)
        return 0;
    if (count >= kDirectSize) {
        flush(f);
        if (f->writeFailed)
            return 0;
        int64_t put = backendWrite(f, f->pos, data, count);
        if (put < 0)
            put = 0;
        f->pos += put;
        dropBuffer(f);
        touch(f);
        return static_cast<int32_t>(put);
    }
    writeIntoBuffer(f, data, count);
    return count;
}

// A write of 0 bytes: the file ends at the current position. 0 or -1.
int32_t truncateAt(KernFile *f)
{
    if (!f->writable || f->pos > f->sizeLimit)
        return -1;
    makeCurrent(f);
    flush(f);
    if (f->writeFailed || !backendTruncate(f, f->pos))
        return -1;
    // A cut file holds no space behind its new end.
    if (!f->node->isMem && f->node->reserved > f->pos)
        f->node->reserved = f->pos;
    if (f->bufStart >= f->pos)
        f->bufLen = 0;
    else if (f->bufStart + f->bufLen > f->pos)
        f->bufLen = static_cast<int32_t>(f->pos - f->bufStart);
    touch(f);
    return 0;
}

// --- Nodes -----------------------------------------------------------------

FileNode *newNode(bool isMem)
{
    FileNode *node = static_cast<FileNode *>(calloc(1, sizeof(FileNode)));
    if (!node)
        return nullptr;
    node->isMem = isMem;
    node->generation = 1;
    node->next = nodeList;
    nodeList = node;
    return node;
}

void unlinkNode(FileNode *node)
{
    for (FileNode **p = &nodeList; *p; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            break;
        }
    }
    free(node->name);
    free(node->bytes);
    readCacheFree(node->cache);
    free(node);
}

// Frees a node that neither a handle nor a name refers to.
void releaseNode(FileNode *node)
{
    if (node->handles == 0 && !node->listed && !node->kept)
        unlinkNode(node);
}

// The last handle of a disk file closes: a node whose cache holds blocks is
// kept (with what the kernel knows of the file: the next open compares it),
// and the node kept longest goes when more than kKeptFiles are.
void keepClosedNode(FileNode *node)
{
    if (node->isMem || !caching(node))
        return;
    node->kept = true;
    node->keptOrder = ++closes;
    int32_t count = 0;
    FileNode *oldest = nullptr;
    for (FileNode *n = nodeList; n; n = n->next) {
        if (!n->kept)
            continue;
        count++;
        if (!oldest || n->keptOrder < oldest->keptOrder)
            oldest = n;
    }
    if (count > kKeptFiles) {
        oldest->kept = false;
        releaseNode(oldest);
    }
}

FileNode *findMemFile(const char *name)
{
    for (FileNode *node = nodeList; node; node = node->next)
        if (node->isMem && node->listed && strcmp(node->name, name) == 0)
            return node;
    return nullptr;
}

FileNode *newMemFile(const char *name)
{
    size_t length = strlen(name);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, name, length + 1);
    FileNode *node = newNode(true);
    if (!node) {
        free(copy);
        return nullptr;
    }
    node->name = copy;
    node->listed = true;
    return node;
}

FileNode *findDiskNode(const KernOsId &id)
{
    for (FileNode *node = nodeList; node; node = node->next)
        if (!node->isMem && node->id.volume == id.volume && node->id.file == id.file)
            return node;
    return nullptr;
}

bool isMemName(const char *name)
{
    return memFilesEnabled && strncmp(name, kMemPrefix, sizeof kMemPrefix - 1) == 0;
}

int32_t freeSlot()
{
    for (int32_t i = 0; i < kMaxHandles; i++)
        if (!handleTable[i])
            return i;
    return -1;
}

} // namespace

extern "C" {

KERN_API int32_t KERN_CALL kernFileOpen(const char *name, int32_t mode, int32_t permission)
{
    (void)permission;
    if (kernFallibleCall(KernOpFileOpen))
        return -1;
    if (!name)
        return -1;
    bool write = (mode & 3) != 0;
    bool create = (mode & 0x100) != 0;
    int32_t slot = freeSlot();
    if (slot < 0)
        return -1;
    KernFile *f = static_cast<KernFile *>(calloc(1, sizeof(KernFile)));
    unsigned char *buf = static_cast<unsigned char *>(malloc(kBufferSize));
    if (!f || !buf) {
        free(f);
        free(buf);
        return -1;
    }
    f->buf = buf;
    f->fd = -1;
    f->writable = write;

    FileNode *node;
    if (isMemName(name)) {
        node = findMemFile(name);
        if (!node && create)
            node = newMemFile(name);
    } else {
        node = nullptr;
        KernOsId id;
        KernOsStamp stamp = {};
        int fd = kernOsOpen(name, write, create, &id, &stamp);
        if (fd >= 0) {
            seamTimes(&stamp);
            node = findDiskNode(id);
            if (node) {
                lookAtOpen(node, stamp, fd);
                if (node->kept) {
                    node->kept = false;
                    node->reserved = stamp.size > 0 ? stamp.size : 0;
                    node->reservedAhead = false;
                }
            } else if ((node = newNode(false)) != nullptr) {
                node->id = id;
                node->reserved = stamp.size > 0 ? stamp.size : 0;
                node->stamp = stamp;
                node->headLen = -1;
            }
        }
        if (node)
            f->fd = fd;
        else if (fd >= 0)
            kernOsClose(fd);
    }
    if (!node) {
        free(buf);
        free(f);
        return -1;
    }
    f->node = node;
    // Only writes look at the limit: a handle that reads asks nobody for it.
    f->sizeLimit = node->isMem || !write ? INT64_MAX : kernOsSizeLimit();
    node->handles++;
    if (write)
        node->writers++;
    handleTable[slot] = f;
    // Another handle on the file may hold dirty bytes.
    flushOthers(f);
    f->generation = node->generation;
    kernSeam.live.openFiles++;
    return slot;
}

KERN_API int32_t KERN_CALL kernFileClose(int32_t handle)
{
    KernFile *f = lookup(handle);
    if (!f)
        return -1;
    flush(f);
    const bool lost = f->writeFailed;
    FileNode *node = f->node;
    if (f->fd >= 0) {
        // Once no handle can write, the space reserved ahead goes back; a
        // read-only handle that stays open could not give it back (its
        // descriptor cannot cut the file). A writer that opens later
        // reserves from the file's end again.
        if (f->writable && node->writers == 1 && node->reservedAhead) {
            beforeChange(node, f->fd);
            kernOsTrimReserve(f->fd);
            afterChange(node, f->fd);
            const int64_t size = kernOsSize(f->fd);
            node->reserved = size > 0 ? size : 0;
            node->reservedAhead = false;
        }
        if (node->handles == 1)
            keepClosedNode(node);
        kernOsClose(f->fd);
    }
    handleTable[handle] = nullptr;
    if (f->writable)
        node->writers--;
    f->node->handles--;
    releaseNode(f->node);
    free(f->buf);
    free(f);
    kernSeam.live.openFiles--;
    return lost ? -1 : 1;
}

KERN_API int32_t KERN_CALL kernFileSeek(int32_t handle, int32_t offset, int32_t origin)
{
    if (kernFallibleCall(KernOpFileSeek))
        return -1;
    KernFile *f = lookup(handle);
    if (!f)
        return -1;
    int64_t base;
    switch (origin) {
    case KERN_SEEK_SET:
        base = 0;
        break;
    case KERN_SEEK_CUR:
        base = f->pos;
        break;
    case KERN_SEEK_END:
        base = logicalSize(f);
        if (base < 0)
            return -1;
        break;
    default:
        return -1;
    }
    int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX)
        return -1;
    f->pos = target;
    return static_cast<int32_t>(target);
}

KERN_API int32_t KERN_CALL kernFileRead(int32_t handle, void *buffer, int32_t count)
{
    if (KERN_UNLIKELY(kernFallibleCall(KernOpFileRead)))
        count /= 2;
    KernFile *f = lookup(handle);
    if (KERN_UNLIKELY(!f || count < 0 || (!buffer && count > 0)))
        return -1;
    if (KERN_LIKELY(f->generation == f->node->generation && f->pos >= f->bufStart &&
                    f->pos + count <= f->bufStart + f->bufLen)) {
        copySmall(buffer, f->buf + (f->pos - f->bufStart), count);
        f->pos += count;
        return count;
    }
    return readSlow(f, static_cast<unsigned char *>(buffer), count);
}

KERN_API int32_t KERN_CALL kernFileWrite(int32_t handle, const void *buffer, int32_t count)
{
    if (KERN_UNLIKELY(kernFallibleCall(KernOpFileWrite))) {
        if (count == 0)
            return -1;
        count /= 2;
        if (count == 0)
            return 0;
    }
    if (KERN_UNLIKELY(kernSeam.writeStopAt != 0)) {
        const int32_t allowed = kernSeamStoppedWrite(count);
        if (allowed < 0)
            return count == 0 ? -1 : 0;
        count = allowed;
    }
    KernFile *f = lookup(handle);
    if (KERN_UNLIKELY(!f || count < 0 || (!buffer && count > 0)))
        return -1;
    if (count == 0)
        return truncateAt(f);
    if (!f->writable)
        return 0;
    if (KERN_UNLIKELY(count > INT32_MAX - f->pos)) {
        count = static_cast<int32_t>(INT32_MAX - f->pos);
        if (count == 0)
            return 0;
    }
    // The bytes must be sure to reach the file before the write is taken.
    const int64_t end = f->pos + count;
    if (KERN_UNLIKELY(end > f->node->reserved || end > f->sizeLimit)) {
        if (end > f->sizeLimit || (end > f->node->reserved && !reserveTo(f, end)))
            return 0;
    }
    if (KERN_LIKELY(f->generation == f->node->generation && fitsBuffer(f, count) &&
                    count < kDirectSize && !f->writeFailed)) {
        writeIntoBuffer(f, buffer, count);
        return count;
    }
    return writeSlow(f, static_cast<const unsigned char *>(buffer), count);
}

KERN_API int32_t KERN_CALL kernFileLostWrites(void)
{
    return lostWriteBacks;
}

KERN_API int64_t KERN_CALL kernTestDiskReads(void)
{
    return diskReads;
}

KERN_API void KERN_CALL kernTestMemFilesEnable(int32_t enable)
{
    memFilesEnabled = enable != 0;
}

KERN_API void KERN_CALL kernTestMemFilePut(const char *name, const void *data, int32_t size)
{
    if (!name)
        return;
    if (size < 0)
        size = 0;
    FileNode *node = findMemFile(name);
    if (!node && !(node = newMemFile(name)))
        return;
    flushNode(node);
    node->size = 0;
    if (!memResize(node, size))
        return;
    if (data && size > 0)
        memcpy(node->bytes, data, static_cast<size_t>(size));
    node->generation++;
}

KERN_API int32_t KERN_CALL kernTestMemFileGet(const char *name, void *data, int32_t capacity)
{
    FileNode *node = name ? findMemFile(name) : nullptr;
    if (!node)
        return -1;
    flushNode(node);
    int64_t n = node->size < capacity ? node->size : capacity;
    if (data && n > 0)
        memcpy(data, node->bytes, static_cast<size_t>(n));
    return node->size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(node->size);
}

KERN_API void KERN_CALL kernTestMemFileRemove(const char *name)
{
    FileNode *node = name ? findMemFile(name) : nullptr;
    if (!node)
        return;
    node->listed = false;
    releaseNode(node);
}

} // extern "C"
