// Our own declarations of the NT kernel pieces the drivers use. Layouts follow the real
// platform on i386; the host builds (64-bit) keep field order but pointer sizes differ.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

// Calling conventions in the spelling of the compiler at hand: the keywords of the driver
// kit's compiler (MSVC, clang-cl, clang targeting MSVC) or GCC's attributes (mingw-w64 and
// the 32-bit host build). Elsewhere there is one convention and they are empty.
#if defined(_M_IX86) || defined(__i386__)
#define VOXA_I386 1
#if defined(_MSC_VER)
#define NTAPI __stdcall
#define VOXA_CDECL __cdecl
#define VOXA_FASTCALL __fastcall
#else
#define NTAPI __attribute__((stdcall))
#define VOXA_CDECL __attribute__((cdecl))
#define VOXA_FASTCALL __attribute__((fastcall))
#endif
#else
#define VOXA_I386 0
#define NTAPI
#define VOXA_CDECL
#define VOXA_FASTCALL
#endif

// printf-style argument checking where the compiler offers it.
#if defined(__GNUC__) || defined(__clang__)
#define VOXA_PRINTF_ARGS(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define VOXA_PRINTF_ARGS(fmt, first)
#endif

#define EXTERN_C extern "C"

typedef void VOID, *PVOID;
typedef unsigned char UCHAR, *PUCHAR, BOOLEAN, *PBOOLEAN, BYTE;
typedef char CHAR, *PCHAR;
typedef unsigned short USHORT, *PUSHORT, WORD, WCHAR, *PWCHAR;
typedef short SHORT;
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG, DWORD;
typedef int BOOL;
// The platform's compilers align 64-bit integers to 8 inside records (the i386 System V ABI
// does not), so GCC is told; the MSVC ABI does it by itself.
#if defined(_MSC_VER)
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
#else
typedef int64_t LONGLONG __attribute__((aligned(8)));
typedef uint64_t ULONGLONG __attribute__((aligned(8)));
#endif
typedef LONGLONG REFERENCE_TIME;
typedef uintptr_t ULONG_PTR, SIZE_T;
typedef intptr_t LONG_PTR;
typedef LONG NTSTATUS;
typedef UCHAR KIRQL, *PKIRQL;
typedef const char *PCSTR;
typedef char *PSTR;

#define TRUE 1
#define FALSE 0

#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_DATA_ERROR ((NTSTATUS)0xC000003EL)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
typedef const GUID *LPCGUID;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink, *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWCHAR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

// ---- pool ----
typedef enum _POOL_TYPE : ULONG { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

EXTERN_C PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
EXTERN_C VOID NTAPI ExFreePool(PVOID P);

// ---- interlocked ----
// On i386 these are fastcall exports of ntoskrnl.
EXTERN_C LONG VOXA_FASTCALL InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comparand);
EXTERN_C LONG VOXA_FASTCALL InterlockedExchange(LONG volatile *Target, LONG Value);
EXTERN_C LONG VOXA_FASTCALL InterlockedIncrement(LONG volatile *Addend);
EXTERN_C LONG VOXA_FASTCALL InterlockedDecrement(LONG volatile *Addend);

// ---- IRQL, debug, assertions ----
EXTERN_C KIRQL NTAPI KeGetCurrentIrql(void);
EXTERN_C ULONG VOXA_CDECL DbgPrint(PCSTR Format, ...);
EXTERN_C VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message);
EXTERN_C SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

// ---- floating-point state (for SIMD paths in kernel code) ----
typedef struct _KFLOATING_SAVE {
    ULONG ControlWord, StatusWord, ErrorOffset, ErrorSelector;
    ULONG DataOffset, DataSelector, Cr0NpxState, Spare1;
} KFLOATING_SAVE, *PKFLOATING_SAVE;
EXTERN_C NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave);
EXTERN_C NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave);

// ---- extended processor state (AVX) ----
// Saved beyond what KeSaveFloatingPointState covers. The routines exist only on later
// systems: a driver that loads on every 32-bit system finds them at run time, at
// PASSIVE_LEVEL, and never imports them.
typedef struct _XSTATE_SAVE {
    ULONGLONG Opaque[4];
} XSTATE_SAVE, *PXSTATE_SAVE;
#define XSTATE_MASK_AVX (1ull << 2)
typedef NTSTATUS(NTAPI *PKE_SAVE_EXTENDED_PROCESSOR_STATE)(ULONGLONG Mask, PXSTATE_SAVE XStateSave);
typedef VOID(NTAPI *PKE_RESTORE_EXTENDED_PROCESSOR_STATE)(PXSTATE_SAVE XStateSave);
EXTERN_C PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// ---- performance counter (frame interval measurement) ----
EXTERN_C LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

#if VOXA_I386
#define VOXA_LAYOUT(cond, msg) static_assert(cond, msg)
#else
#define VOXA_LAYOUT(cond, msg) static_assert(true, msg)
#endif
VOXA_LAYOUT(sizeof(KFLOATING_SAVE) == 32, "KFLOATING_SAVE");
VOXA_LAYOUT(sizeof(XSTATE_SAVE) == 32, "XSTATE_SAVE");
VOXA_LAYOUT(sizeof(GUID) == 16, "GUID");

// ---- objects the drivers only pass around (the host simulation defines them) ----
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT *PFILE_OBJECT;
typedef struct _MDL *PMDL;
typedef struct _ETHREAD *PETHREAD;

typedef CHAR KPROCESSOR_MODE;
#define KernelMode 0
#define UserMode 1

// ---- events and waits ----
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG volatile SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
typedef enum _EVENT_TYPE : ULONG { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON : ULONG { Executive = 0 } KWAIT_REASON;

EXTERN_C VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
EXTERN_C LONG NTAPI KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait);
EXTERN_C NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                              BOOLEAN Alertable, PLARGE_INTEGER Timeout);

// ---- the IRP pieces of a query-interface request ----
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID(NTAPI *PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID(NTAPI *PINTERFACE_DEREFERENCE)(PVOID Context);
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

#define IRP_MJ_PNP 0x1B
#define IRP_MN_QUERY_INTERFACE 0x08

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            const GUID *InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PVOID Argument1, Argument2, Argument3, Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY;

typedef struct _IRP {
    SHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP *MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PVOID CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION *CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // KAPC: 48 bytes on i386, more elsewhere.
        struct {
            ULONG_PTR Words[12];
        } Apc;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;

// The platform's own inline: the stack location the next driver down will see.
static inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

EXTERN_C PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                                 ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                                 PIO_STATUS_BLOCK IoStatusBlock);
EXTERN_C NTSTATUS VOXA_FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

VOXA_LAYOUT(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER");
VOXA_LAYOUT(sizeof(KEVENT) == 16, "KEVENT");
VOXA_LAYOUT(sizeof(IO_STATUS_BLOCK) == 8, "IO_STATUS_BLOCK");
VOXA_LAYOUT(sizeof(INTERFACE) == 16, "INTERFACE");
VOXA_LAYOUT(sizeof(IO_STACK_LOCATION) == 36, "IO_STACK_LOCATION");
VOXA_LAYOUT(offsetof(IO_STACK_LOCATION, DeviceObject) == 20, "IO_STACK_LOCATION.DeviceObject");
VOXA_LAYOUT(offsetof(IRP, IoStatus) == 24, "IRP.IoStatus");
VOXA_LAYOUT(offsetof(IRP, RequestorMode) == 32, "IRP.RequestorMode");
VOXA_LAYOUT(offsetof(IRP, UserIosb) == 40, "IRP.UserIosb");
VOXA_LAYOUT(offsetof(IRP, Overlay) == 48, "IRP.Overlay");
VOXA_LAYOUT(offsetof(IRP, Tail) == 64, "IRP.Tail");
VOXA_LAYOUT(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 96, "IRP.CurrentStackLocation");
VOXA_LAYOUT(sizeof(IRP) == 112, "IRP");

// Pool tags read as four characters from the most significant byte down.
#define VOXA_MAKE_TAG(a, b, c, d)                                                                                      \
    ((ULONG)(((ULONG)(UCHAR)(a) << 24) | ((ULONG)(UCHAR)(b) << 16) | ((ULONG)(UCHAR)(c) << 8) | (ULONG)(UCHAR)(d)))

// Bounded formatting as ntoskrnl exports it: writes at most Count characters and, when the
// output does not fit, neither terminates it nor says how long it would have been (-1).
EXTERN_C int VOXA_CDECL _vsnprintf(char *Buffer, size_t Count, const char *Format, va_list ArgList);
// Kernel code copies with the compiler's builtins; on the target they resolve to
// ntoskrnl's memcpy/memset/memmove exports, on the host to the C library's. MSVC's own cl
// has no such builtins: there the routines are declared and made intrinsic.
#if defined(_MSC_VER) && !defined(__clang__)
EXTERN_C void *VOXA_CDECL memcpy(void *, const void *, size_t);
EXTERN_C void *VOXA_CDECL memmove(void *, const void *, size_t);
EXTERN_C void *VOXA_CDECL memset(void *, int, size_t);
#pragma intrinsic(memcpy, memset)
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlZeroMemory(d, n) memset((d), 0, (n))
#define RtlFillMemory(d, n, v) memset((d), (v), (n))
#else
#define RtlCopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) __builtin_memmove((d), (s), (n))
#define RtlZeroMemory(d, n) __builtin_memset((d), 0, (n))
#define RtlFillMemory(d, n, v) __builtin_memset((d), (v), (n))
#endif
