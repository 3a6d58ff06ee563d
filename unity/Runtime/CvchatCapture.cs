// Drives libcvchat-lib.so from Unity on Android: hands it the texture to
// capture, starts and stops the capture in order with the render thread,
// puts the client's settings into the environment, sets the capture
// cadence through the exported frame_index, and reports the capture's state.
using System;
using System.Globalization;
using System.Collections;
using System.Runtime.InteropServices;
using System.Threading;
using AOT;
using UnityEngine;
using UnityEngine.Rendering;

// What the one capture of the process is doing, as CvchatCapture.Status
// reports it.
public enum CvchatCaptureStatus
{
    // No capture: not started, stopped, another component holds the
    // capture, or the start failed (the log says why).
    Idle,
    // A start is on its way: waiting for a stop still under way, or the
    // rendering event is queued for the render thread.
    Starting,
    // The rendering event has run and the plugin holds its capture buffer:
    // its capture thread was started and reads the texture back.
    Capturing,
    // A stop is under way on a worker thread (the client may take a while
    // to leave its services); a start waits for it.
    Stopping,
}

// Which frames the plugin reads back.
public enum CvchatCadence
{
    // After every frame rendered.
    EveryFrame,
    // After one frame in everyNthFrame.
    EveryNthFrame,
    // After the frame in which RequestCapture() was called, and no other.
    OnRequest,
}

public class CvchatCapture : MonoBehaviour
{
    // The plugin captures exactly this size, whatever texture it is given.
    public const int CaptureWidth = 1280;
    public const int CaptureHeight = 960;

    // The texture to capture. Leave empty to have one made; a texture given
    // here must be 1280 x 960 and is never released by this script.
    [SerializeField]
    private RenderTexture captureTexture;

    // The client library's settings. Each non-empty field goes into the
    // process environment under its variable's name before the first start
    // in the process, which is when the client reads them; an empty field
    // (or 0) leaves the variable as the process has it, so the client's
    // default applies.
    [Header("Client settings (set before the first start)")]
    [Tooltip("CORVANE_LISTEN_ADDRESS: the address the viewers connect to, e.g. 0.0.0.0 for every interface")]
    [SerializeField]
    private string listenAddress = "";
    [Tooltip("CORVANE_WHEP_TOKEN: the bearer token viewers must present; required beyond loopback")]
    [SerializeField]
    private string whepToken = "";
    [Tooltip("CORVANE_SIGNALLING_PORT: the viewers' HTTP port (0: the client's default)")]
    [SerializeField]
    private int signallingPort = 0;
    [Tooltip("CORVANE_BITRATE_KBPS: the video bitrate in kbit/s (0: the client's default)")]
    [SerializeField]
    private int bitrateKbps = 0;
    [Tooltip("CORVANE_MAX_VIEWERS: direct viewers at once (0: the client's default)")]
    [SerializeField]
    private int maxViewers = 0;
    [Tooltip("CORVANE_JANUS_URL: publish into this Janus (its REST API, http:// or https://)")]
    [SerializeField]
    private string janusUrl = "";
    [Tooltip("CORVANE_JANUS_ROOM: the Janus VideoRoom to publish into")]
    [SerializeField]
    private string janusRoom = "";
    [Tooltip("CORVANE_STUN_URL: stun://host:port")]
    [SerializeField]
    private string stunUrl = "";
    [Tooltip("CORVANE_TURN_URL: turn://user:password@host:port (or turns://)")]
    [SerializeField]
    private string turnUrl = "";

    [Header("Capture cadence")]
    [SerializeField]
    private CvchatCadence cadence = CvchatCadence.EveryFrame;
    [Tooltip("With EveryNthFrame: read back after one frame in this many")]
    [Min(1)]
    [SerializeField]
    private int everyNthFrame = 2;

    private const string PluginLibrary = "cvchat-lib";

    [DllImport(PluginLibrary)]
    private static extern void SetCaptureTexture(IntPtr texture);

    [DllImport(PluginLibrary)]
    private static extern IntPtr InitCaptureCtx();

    [DllImport(PluginLibrary)]
    private static extern void ExitCapture();

    // The plugin's exported data is reached through the loader: C# cannot
    // import data symbols.
    private const int RtldNow = 2;
    private const int RtldNoload = 4;

    [DllImport("libdl.so")]
    private static extern IntPtr dlopen(string file, int mode);

    [DllImport("libdl.so")]
    private static extern IntPtr dlsym(IntPtr handle, string symbol);

    [DllImport("libdl.so")]
    private static extern int dlclose(IntPtr handle);

    // The client reads the C environment; Environment.SetEnvironmentVariable
    // may keep its own managed copy instead of writing it.
    [DllImport("libc.so")]
    private static extern int setenv(string name, string value, int overwrite);

    // The plugin record's image buffer pointer follows its two 32-bit sizes,
    // at this offset on every ABI. It is held from the rendering event that
    // started a capture thread until that thread has been joined.
    private const int ImageBufferOffset = 8;

    // A rendering event of this script: GL.IssuePluginEvent calls it on the
    // render thread, in order with the plugin's own event.
    private delegate void RenderEvent(int eventId);

    // State of the process's one capture, shared by every component. Main
    // thread only, unless said otherwise.
    private static CvchatCapture owner;
    private static bool settingsApplied;
    private static IntPtr pluginRecord = IntPtr.Zero;
    private static IntPtr frameIndex = IntPtr.Zero;
    private static readonly RenderEvent barrierEvent = OnRenderBarrier;
    private static readonly RenderEvent cadenceEvent = OnCadenceTick;
    private static IntPtr barrierEventPtr = IntPtr.Zero;
    private static IntPtr cadenceEventPtr = IntPtr.Zero;
    private static int barriersIssued;
    // Written on the render thread, read on the main and the stop threads;
    // under barrierLock.
    private static readonly object barrierLock = new object();
    private static int barrierReached;
    // Render thread only.
    private static long cadenceTicks;
    // Stops under way; incremented on the main thread, decremented by the
    // stop's worker. Interlocked.
    private static int stopsInFlight;

    private enum Phase { Idle, WaitingToStart, Started }

    private Phase phase = Phase.Idle;
    private int startBarrier;
    private bool startConfirmed;
    private bool stopIssued;
    private bool resumeAfterPause;
    private bool warnedSecond;
    private bool captureRequested;
    private long framesSinceStart;
    private bool ownsTexture;
    private IntPtr passedTexture = IntPtr.Zero;
    private Coroutine endOfFrameRoutine;
    private static readonly WaitForEndOfFrame endOfFrame = new WaitForEndOfFrame();

    // Render into this texture (set a camera's targetTexture to it, or
    // Graphics.Blit into it). Setting another texture while capturing
    // switches the capture to it; null pauses the capture.
    public RenderTexture CaptureTexture
    {
        get { return captureTexture; }
        set { SwitchTexture(value); }
    }

    public CvchatCadence Cadence
    {
        get { return cadence; }
        set { cadence = value; }
    }

    public int EveryNthFrame
    {
        get { return everyNthFrame; }
        set { everyNthFrame = Math.Max(1, value); }
    }

    // With the OnRequest cadence: read back after this frame's rendering.
    public void RequestCapture()
    {
        captureRequested = true;
    }

    // Polled: each read looks at the plugin's state afresh.
    public CvchatCaptureStatus Status
    {
        get
        {
            if (stopIssued)
            {
                if (Volatile.Read(ref stopsInFlight) > 0)
                {
                    return CvchatCaptureStatus.Stopping;
                }
                stopIssued = false;
            }
            if (owner != this)
            {
                return CvchatCaptureStatus.Idle;
            }
            switch (phase)
            {
                case Phase.WaitingToStart:
                    return CvchatCaptureStatus.Starting;
                case Phase.Started:
                    if (!BarrierReached(startBarrier))
                    {
                        return CvchatCaptureStatus.Starting;
                    }
                    return PluginHoldsBuffer() ? CvchatCaptureStatus.Capturing : CvchatCaptureStatus.Idle;
                default:
                    return CvchatCaptureStatus.Idle;
            }
        }
    }

    private void OnEnable()
    {
        if (Application.platform != RuntimePlatform.Android)
        {
            Debug.LogWarning("CvchatCapture: the plugin runs only in an Android player; disabled");
            enabled = false;
            return;
        }
        // The plugin records the host's EGL context; Vulkan has none.
        if (SystemInfo.graphicsDeviceType != GraphicsDeviceType.OpenGLES3)
        {
            Debug.LogError("CvchatCapture: needs the OpenGLES3 graphics API; disabled");
            enabled = false;
            return;
        }
        if (owner != null && owner != this)
        {
            if (!warnedSecond)
            {
                warnedSecond = true;
                Debug.LogWarning("CvchatCapture on '" + name + "': the CvchatCapture on '" + owner.name +
                                 "' already holds the capture; a process runs only one, so this one stays idle");
            }
            return;
        }
        if (!PrepareTexture())
        {
            enabled = false;
            return;
        }
        owner = this;
        phase = Phase.WaitingToStart;
        endOfFrameRoutine = StartCoroutine(EndOfFrameLoop());
    }

    private void Update()
    {
        // A lost texture (for example after the app was paused) comes back
        // as a new native object, which the plugin must be told about.
        if (owner == this && captureTexture != null && !captureTexture.IsCreated())
        {
            captureTexture.Create();
            if (phase == Phase.Started)
            {
                PassTexture();
            }
        }
    }

    // Android may take the EGL context away while the app is in the
    // background, and the capture thread would spin for nothing: stop, and
    // start afresh (recording the context then current) on resume.
    private void OnApplicationPause(bool paused)
    {
        if (owner != this)
        {
            return;
        }
        if (paused)
        {
            if (phase != Phase.Idle)
            {
                resumeAfterPause = true;
                StopCapture();
            }
        }
        else if (resumeAfterPause)
        {
            resumeAfterPause = false;
            phase = Phase.WaitingToStart;
        }
    }

    private void OnDisable()
    {
        if (owner != this)
        {
            return;
        }
        if (endOfFrameRoutine != null)
        {
            StopCoroutine(endOfFrameRoutine);
            endOfFrameRoutine = null;
        }
        StopCapture();
        resumeAfterPause = false;
        owner = null;
    }

    // Unity disables the component first, which has issued the stop.
    private void OnDestroy()
    {
        ReleaseOwnedTexture();
        captureTexture = null;
    }

    private IEnumerator EndOfFrameLoop()
    {
        while (true)
        {
            yield return endOfFrame;
            AtEndOfFrame();
        }
    }

    // After this frame's rendering has been queued: what is issued now
    // runs on the render thread behind it.
    private void AtEndOfFrame()
    {
        if (owner != this)
        {
            return;
        }
        if (phase == Phase.WaitingToStart)
        {
            TryStart();
        }
        else if (phase == Phase.Started)
        {
            ConfirmStart();
            IssueCadenceTick();
        }
    }

    private void TryStart()
    {
        // A start waits for the last stop: the plugin runs one capture.
        if (Volatile.Read(ref stopsInFlight) > 0)
        {
            return;
        }
        if (captureTexture != null && !captureTexture.IsCreated())
        {
            captureTexture.Create();
        }
        if (!FindPluginData())
        {
            Debug.LogError("CvchatCapture: libcvchat-lib.so does not export plugin and frame_index; disabled");
            phase = Phase.Idle;
            enabled = false;
            return;
        }
        ApplySettingsOnce();
        // No capture thread exists yet: the gate can be set directly, so
        // that the first passes already follow the cadence.
        Marshal.WriteInt64(frameIndex, cadence == CvchatCadence.EveryFrame ? 0 : 1);
        framesSinceStart = 0;
        PassTexture();
        GL.IssuePluginEvent(InitCaptureCtx(), 0);
        startBarrier = IssueBarrier();
        startConfirmed = false;
        phase = Phase.Started;
    }

    // Once the rendering event has run, the plugin shows whether it started
    // a capture thread: it holds its buffer exactly while one runs.
    private void ConfirmStart()
    {
        if (startConfirmed || !BarrierReached(startBarrier))
        {
            return;
        }
        startConfirmed = true;
        if (!PluginHoldsBuffer())
        {
            Debug.LogError("CvchatCapture: the plugin did not start its capture (logcat -s WebRTC-SDK says why)");
        }
    }

    private void IssueCadenceTick()
    {
        bool open;
        switch (cadence)
        {
            case CvchatCadence.EveryFrame:
                open = true;
                break;
            case CvchatCadence.EveryNthFrame:
                open = framesSinceStart % Math.Max(1, everyNthFrame) == 0;
                break;
            default:
                open = captureRequested;
                captureRequested = false;
                break;
        }
        framesSinceStart++;
        GL.IssuePluginEvent(cadenceEventPtr, open ? 1 : 0);
    }

    // Render thread, right behind the frame's rendering. The plugin reads
    // back on every pass that finds frame_index at a multiple of 300: it
    // advances by 300 a frame, plus 1 on the frames not to read back, until
    // the next frame's tick.
    [MonoPInvokeCallback(typeof(RenderEvent))]
    private static void OnCadenceTick(int open)
    {
        cadenceTicks++;
        Marshal.WriteInt64(frameIndex, cadenceTicks * 300 + (open != 0 ? 0 : 1));
    }

    [MonoPInvokeCallback(typeof(RenderEvent))]
    private static void OnRenderBarrier(int ticket)
    {
        lock (barrierLock)
        {
            barrierReached = ticket;
            Monitor.PulseAll(barrierLock);
        }
    }

    private static int IssueBarrier()
    {
        int ticket = ++barriersIssued;
        GL.IssuePluginEvent(barrierEventPtr, ticket);
        return ticket;
    }

    private static bool BarrierReached(int ticket)
    {
        lock (barrierLock)
        {
            return barrierReached - ticket >= 0;
        }
    }

    private static void WaitForBarrier(int ticket)
    {
        lock (barrierLock)
        {
            while (barrierReached - ticket < 0)
            {
                Monitor.Wait(barrierLock);
            }
        }
    }

    // Stops in order with the render thread, without blocking the main
    // thread: a barrier event goes behind whatever is queued (a start
    // included, whether or not a texture is set), and a worker calls
    // ExitCapture once the render thread has run it. ExitCapture blocks until
    // the capture thread has torn down, which can take about a second when
    // the client leaves an SFU.
    private void StopCapture()
    {
        Phase was = phase;
        phase = Phase.Idle;
        if (was != Phase.Started)
        {
            return;
        }
        // The captures end at once, so the texture may go right after this.
        SetCaptureTexture(IntPtr.Zero);
        passedTexture = IntPtr.Zero;
        int ticket = IssueBarrier();
        Interlocked.Increment(ref stopsInFlight);
        stopIssued = true;
        Thread worker = new Thread(() =>
        {
            WaitForBarrier(ticket);
            ExitCapture();
            Interlocked.Decrement(ref stopsInFlight);
        });
        worker.IsBackground = true;
        worker.Name = "CvchatCapture stop";
        worker.Start();
    }

    private static bool FindPluginData()
    {
        if (frameIndex != IntPtr.Zero)
        {
            return true;
        }
        // A call that has no effect, so that the library is loaded.
        InitCaptureCtx();
        IntPtr library = dlopen("libcvchat-lib.so", RtldNow | RtldNoload);
        if (library == IntPtr.Zero)
        {
            return false;
        }
        IntPtr record = dlsym(library, "plugin");
        IntPtr counter = dlsym(library, "frame_index");
        // The P/Invoke layer keeps the library loaded; this was one more
        // reference.
        dlclose(library);
        if (record == IntPtr.Zero || counter == IntPtr.Zero)
        {
            return false;
        }
        barrierEventPtr = Marshal.GetFunctionPointerForDelegate(barrierEvent);
        cadenceEventPtr = Marshal.GetFunctionPointerForDelegate(cadenceEvent);
        pluginRecord = record;
        frameIndex = counter;
        return true;
    }

    private static bool PluginHoldsBuffer()
    {
        return pluginRecord != IntPtr.Zero && Marshal.ReadIntPtr(pluginRecord, ImageBufferOffset) != IntPtr.Zero;
    }

    // Once per process, before the client exists: setenv is not safe while
    // other threads read the environment, and the client reads it when it
    // is created.
    private void ApplySettingsOnce()
    {
        if (settingsApplied)
        {
            return;
        }
        settingsApplied = true;
        SetSetting("CORVANE_LISTEN_ADDRESS", listenAddress);
        SetSetting("CORVANE_WHEP_TOKEN", whepToken);
        SetSetting("CORVANE_SIGNALLING_PORT", PositiveOrEmpty(signallingPort));
        SetSetting("CORVANE_BITRATE_KBPS", PositiveOrEmpty(bitrateKbps));
        SetSetting("CORVANE_MAX_VIEWERS", PositiveOrEmpty(maxViewers));
        SetSetting("CORVANE_JANUS_URL", janusUrl);
        SetSetting("CORVANE_JANUS_ROOM", janusRoom);
        SetSetting("CORVANE_STUN_URL", stunUrl);
        SetSetting("CORVANE_TURN_URL", turnUrl);
    }

    private static string PositiveOrEmpty(int value)
    {
        return value > 0 ? value.ToString(CultureInfo.InvariantCulture) : "";
    }

    private static void SetSetting(string variable, string value)
    {
        if (string.IsNullOrEmpty(value))
        {
            return;
        }
        // The value is not logged: it may be a token or a TURN password.
        if (setenv(variable, value, 1) != 0)
        {
            Debug.LogError("CvchatCapture: could not set " + variable);
        }
    }

    private void SwitchTexture(RenderTexture texture)
    {
        if (texture == captureTexture)
        {
            return;
        }
        if (texture != null && !HasCaptureSize(texture))
        {
            return;
        }
        RenderTexture previous = captureTexture;
        bool ownedPrevious = ownsTexture;
        captureTexture = texture;
        ownsTexture = false;
        if (texture != null && !texture.IsCreated())
        {
            texture.Create();
        }
        if (owner == this && phase == Phase.Started)
        {
            PassTexture();
        }
        // Only now that the plugin has the new texture is the old one freed.
        if (ownedPrevious && previous != null)
        {
            previous.Release();
            Destroy(previous);
        }
    }

    private static bool HasCaptureSize(RenderTexture texture)
    {
        if (texture.width == CaptureWidth && texture.height == CaptureHeight)
        {
            return true;
        }
        Debug.LogError("CvchatCapture: the capture texture must be " + CaptureWidth + " x " +
                       CaptureHeight + ", not " + texture.width + " x " + texture.height);
        return false;
    }

    private void ReleaseOwnedTexture()
    {
        if (ownsTexture && captureTexture != null)
        {
            captureTexture.Release();
            Destroy(captureTexture);
        }
        ownsTexture = false;
    }

    private bool PrepareTexture()
    {
        if (captureTexture == null)
        {
            captureTexture = new RenderTexture(CaptureWidth, CaptureHeight, 24, RenderTextureFormat.ARGB32);
            captureTexture.name = "CvchatCapture";
            ownsTexture = true;
        }
        else if (!HasCaptureSize(captureTexture))
        {
            return false;
        }
        if (!captureTexture.IsCreated())
        {
            captureTexture.Create();
        }
        return true;
    }

    // GetNativeTexturePtr waits for the render thread, so it is called only
    // at a start and after the texture was recreated or replaced, never per
    // frame.
    private void PassTexture()
    {
        IntPtr native = captureTexture != null ? captureTexture.GetNativeTexturePtr() : IntPtr.Zero;
        if (native != passedTexture)
        {
            SetCaptureTexture(native);
            passedTexture = native;
        }
    }
}
