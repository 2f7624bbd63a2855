// Open: the status brought up to date, directories checked, the opens and
// writers counted.
#include "yex_vnops.h"

// A failed yex_InitReq returns at once. Later exits go through done, where yex_CheckCode
// translates the code and the result is traced. The counts are raised only on success, so a failed
// open leaves nothing for a close to undo.
int yex_open(struct VCache **avcp, int32_t aflags, struct Cred *acred)
{
    yex_cmstats[YEX_CS_open]++;
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    struct VCache *tvc = *avcp;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_OPEN, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0), (long)tvc,
                   (long)aflags);
    code = yex_VerifyVCache(tvc, &treq);
    if (code)
        goto done;
    if (vType(tvc) == YEX_IFDIR) {
        if (aflags & YEX_FMAYWRITE) {
            code = EISDIR;
            goto done;
        }
        // A directory marked YEX_VFOREIGN is checked for the read right, others for lookup.
        if (!yex_AccessOK(tvc, (tvc->states & YEX_VFOREIGN) ? PRSFS_READ : PRSFS_LOOKUP, &treq, CHECK_MODE_BITS)) {
            code = EACCES;
            goto done;
        }
    } else
        osi_FlushPages(tvc, acred);
    if (aflags & YEX_FTRUNC) {
        // the length itself is cut by the attribute change that follows
        ObtainWriteLock(&tvc->lock, 123);
        tvc->states |= YEX_VDIRTY;
        tvc->m.Date = (uint32_t)osi_Time();
        ReleaseWriteLock(&tvc->lock);
    }
    ObtainWriteLock(&tvc->lock, 122);
    // yex_close tests the same flag before it lowers writers, so an open and its close must agree
    // on YEX_FMAYWRITE or the counts drift apart.
    if (aflags & YEX_FMAYWRITE)
        tvc->writers++;
    tvc->opens++;
    ReleaseWriteLock(&tvc->lock);
done:
    code = yex_CheckCode(code, &treq, 4);
    yex_icl_Event2(yex_iclSetp, CM_TRACE_OPENDONE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0), (long)tvc,
                   (long)code);
    return code;
}
