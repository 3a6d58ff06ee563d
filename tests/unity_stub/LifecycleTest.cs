// Runs the package's CvchatCapture under Mono against the real
// libcvchat-lib.so, the counting stand-in client and the stand-in engine
// (UnityEngine.dll with its render thread), one row of the table at a time.
//   mono CvchatLifecycleTest.exe        every row, each in a process of its own
//   mono CvchatLifecycleTest.exe ROW    that row in this process
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using UnityEngine;
using UnityEngine.StandIn;

internal static class LifecycleTest
{
    [StructLayout(LayoutKind.Sequential)]
    private struct ClientStats
    {
        public int creates;
        public int destroysEntered;
        public int destroys;
        public int frameSizes;
        public int pushes;
        public int badFrames;
        public int tornFrames;
        public int lastPicture;
        public int clientTid;
    }

    [DllImport("counting_client")]
    private static extern void counting_client_stats(out ClientStats stats);

    [DllImport("counting_client")]
    private static extern int counting_client_setting(string name, StringBuilder value, int capacity);

    [DllImport("counting_client")]
    private static extern void counting_client_hold_destroy(int on);

    [DllImport("libdl.so")]
    private static extern IntPtr dlopen(string file, int mode);

    [DllImport("libdl.so")]
    private static extern IntPtr dlsym(IntPtr handle, string symbol);

    [DllImport("libc.so")]
    private static extern int setenv(string name, string value, int overwrite);

    private sealed class Row
    {
        public readonly string name;
        public readonly string checks;
        public readonly Action run;
        // Run with the library that fails the capture buffer's allocation
        // preloaded (its path in CVCHAT_FAILING_ALLOC).
        public readonly bool failingAlloc;
        public Row(string name, string checks, Action run, bool failingAlloc = false)
        {
            this.name = name;
            this.checks = checks;
            this.run = run;
            this.failingAlloc = failingAlloc;
        }
    }

    private static readonly Row[] Rows =
    {
        new Row("start", "start: status Starting, then Capturing; frames counted", StartRow),
        new Row("pause", "pause: the capture thread is gone and frames stop", PauseRow),
        new Row("resume", "resume: frames again, from the new EGL context", ResumeRow),
        new Row("disable", "disable: stopped, nothing held; enable starts again", DisableRow),
        new Row("destroy", "destroy: stopped, nothing held, the texture released", DestroyRow),
        new Row("second-component", "a second component: idle, one warning, one capture", SecondComponentRow),
        new Row("stop-behind-start", "a stop right behind a queued start, no texture: nothing left running", StopBehindStartRow),
        new Row("long-stop", "a long stop: Stopping, the main thread goes on, a start waits for it", LongStopRow),
        new Row("settings", "the settings fields: the client sees them in its environment", SettingsRow),
        new Row("cadence-every-frame", "cadence every frame: each frame read back", CadenceEveryFrameRow),
        new Row("cadence-every-3rd", "cadence every 3rd frame: the gate opens on one frame in 3, those read back", CadenceEveryThirdRow),
        new Row("cadence-on-request", "cadence on request: nothing until asked, then that frame", CadenceOnRequestRow),
        new Row("failed-start", "a start the plugin cannot make: Idle, with an error", FailedStartRow, true),
    };

    private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(30);
    private static IntPtr pluginRecord = IntPtr.Zero;
    private static IntPtr frameIndex = IntPtr.Zero;

    private static int Main(string[] args)
    {
        if (args.Length == 0)
        {
            return RunAllRows();
        }
        Row row = Array.Find(Rows, r => r.name == args[0]);
        if (row == null)
        {
            Console.Error.WriteLine("no row " + args[0]);
            return 2;
        }
        // Loaded by this process before the plugin opens it, so that its
        // counts outlive the plugin's closing it after each capture.
        Stats();
        try
        {
            Player.Start();
            row.run();
            Teardown();
            Expect(Player.exceptions.Count == 0, "no script threw");
            return 0;
        }
        catch (Exception e)
        {
            Console.WriteLine("FAILED: " + e.Message);
            Console.WriteLine(Describe());
            return 1;
        }
        finally
        {
            // Mono waits at exit for the render thread, which ran managed code.
            Player.Shutdown();
        }
    }

    // Each row in a fresh process: the settings are read once per process,
    // and a failed row must not leave a capture behind for the next one.
    private static int RunAllRows()
    {
        string mono = Process.GetCurrentProcess().MainModule.FileName;
        string self = Assembly.GetExecutingAssembly().Location;
        int failed = 0;
        foreach (Row row in Rows)
        {
            ProcessStartInfo info = new ProcessStartInfo(mono, "--debug \"" + self + "\" " + row.name);
            info.UseShellExecute = false;
            info.RedirectStandardOutput = true;
            info.RedirectStandardError = true;
            if (row.failingAlloc)
            {
                info.EnvironmentVariables["LD_PRELOAD"] = Environment.GetEnvironmentVariable("CVCHAT_FAILING_ALLOC");
            }
            Stopwatch clock = Stopwatch.StartNew();
            using (Process child = Process.Start(info))
            {
                StringBuilder output = new StringBuilder();
                child.OutputDataReceived += (sender, line) => { lock (output) output.AppendLine(line.Data); };
                child.ErrorDataReceived += (sender, line) => { lock (output) output.AppendLine(line.Data); };
                child.BeginOutputReadLine();
                child.BeginErrorReadLine();
                bool ended = child.WaitForExit(120000);
                if (!ended)
                {
                    child.Kill();
                    child.WaitForExit();
                }
                child.WaitForExit();
                bool passed = ended && child.ExitCode == 0;
                Console.WriteLine((passed ? "ok    " : "FAIL  ") + row.name.PadRight(22) + row.checks + "  (" +
                                  clock.Elapsed.TotalSeconds.ToString("0.0") + " s)");
                if (!passed)
                {
                    failed++;
                    Console.WriteLine(ended ? "" : "  (killed after 120 s)");
                    lock (output) Console.WriteLine(output.ToString());
                }
            }
        }
        Console.WriteLine(failed == 0 ? "all " + Rows.Length + " rows passed" : failed + " of " + Rows.Length + " rows failed");
        return failed == 0 ? 0 : 1;
    }

    // ----- the rows -----

    private static void StartRow()
    {
        CvchatCapture capture = MakeScene(null);
        Expect(capture.Status == CvchatCaptureStatus.Starting, "Starting right after OnEnable, not " + capture.Status);
        FramesUntil(() => capture.Status == CvchatCaptureStatus.Capturing, "the status says Capturing");
        FramesKeepComing();
        ClientStats s = Stats();
        Expect(s.creates == 1 && s.frameSizes == 1, "one client, told the size once");
    }

    private static void PauseRow()
    {
        CvchatCapture capture = Capturing(null);
        FramesKeepComing();
        Player.Pause();
        // Unity runs no frame while the app is in the background.
        WaitUntil(() => capture.Status == CvchatCaptureStatus.Idle, "the status says Idle");
        WaitUntil(NothingHeld, "the capture thread has stopped, its client destroyed");
        int pushes = Stats().pushes;
        WaitUntil(CaptureThreadGone, "the capture thread is gone");
        Expect(Stats().pushes == pushes, "no frame after the capture stopped");
    }

    private static void ResumeRow()
    {
        CvchatCapture capture = Capturing(null);
        Player.Pause();
        WaitUntil(() => NothingHeld() && CaptureThreadGone(), "the capture stopped on pause");
        int bad = Stats().badFrames;
        Player.Resume();
        FramesUntil(() => capture.Status == CvchatCaptureStatus.Capturing && Stats().creates == 2,
                    "a second capture after resume");
        // Pictures from after the resume, read through the new context.
        FramesKeepComing();
        Expect(Stats().badFrames == bad, "no broken frame after the resume");
    }

    private static void DisableRow()
    {
        CvchatCapture capture = Capturing(null);
        capture.enabled = false;
        WaitUntil(() => capture.Status == CvchatCaptureStatus.Idle && NothingHeld() && CaptureThreadGone(),
                  "stopped: Idle, no capture thread, no buffer, the client destroyed");
        Expect(capture.CaptureTexture != null && capture.CaptureTexture.IsCreated(), "a disabled component keeps its texture");
        capture.enabled = true;
        FramesUntil(() => capture.Status == CvchatCaptureStatus.Capturing && Stats().creates == 2, "enabled again: Capturing");
        FramesKeepComing();
    }

    private static void DestroyRow()
    {
        CvchatCapture capture = Capturing(null);
        UnityEngine.Object.Destroy(capture);
        Player.Frame();
        Expect(capture == null, "the component is destroyed");
        WaitUntil(() => NothingHeld() && CaptureThreadGone(), "stopped: no capture thread, no buffer, the client destroyed");
        WaitUntil(() => Shim.shim_live_textures() == 0, "the texture it made is released");
    }

    private static void SecondComponentRow()
    {
        CvchatCapture first = Capturing(null);
        CvchatCapture second = Player.AddComponent<CvchatCapture>(new GameObject("Second"), null);
        for (int i = 0; i < 2; i++)
        {
            second.enabled = false;
            second.enabled = true;
        }
        FramesKeepComing();
        Expect(second.Status == CvchatCaptureStatus.Idle, "the second component is Idle, not " + second.Status);
        Expect(first.Status == CvchatCaptureStatus.Capturing, "the first one still captures");
        int warnings = Player.logs.FindAll(l => l.type == LogType.Warning && l.message.Contains("Second") &&
                                                l.message.Contains("stays idle")).Count;
        Expect(warnings == 1, "one warning naming the second component, not " + warnings);
        Expect(Stats().creates == 1, "one capture only");
        Expect(second.CaptureTexture == null, "the idle one made no texture");
    }

    private static void StopBehindStartRow()
    {
        CvchatCapture capture = MakeScene(null);
        // The render thread is behind: the start issued at the end of this
        // frame waits in its queue.
        Shim.shim_hold(1);
        Player.Frame();
        Expect(capture.Status == CvchatCaptureStatus.Starting, "the start is queued");
        capture.CaptureTexture = null;
        capture.enabled = false;
        Shim.shim_hold(0);
        WaitUntil(() => capture.Status == CvchatCaptureStatus.Idle && NothingHeld() && Stats().creates == 1,
                  "the queued start ran, then the stop: no capture left");
        WaitUntil(CaptureThreadGone, "the capture thread is gone");
    }

    private static void LongStopRow()
    {
        CvchatCapture capture = Capturing(null);
        counting_client_hold_destroy(1);
        try
        {
            capture.enabled = false;
            Expect(capture.Status == CvchatCaptureStatus.Stopping, "Stopping while the client leaves, not " + capture.Status);
            WaitUntil(() => Stats().destroysEntered == 1, "the stop reaches the client's destroy");
            // The main thread is not blocked: frames go on, and a start
            // issued now waits for the stop.
            capture.enabled = true;
            for (int i = 0; i < 5; i++)
            {
                Player.Frame();
                Shim.shim_drain();
            }
            Expect(capture.Status == CvchatCaptureStatus.Stopping, "still Stopping, not " + capture.Status);
            Expect(Stats().creates == 1, "the start waits for the stop");
        }
        finally
        {
            counting_client_hold_destroy(0);
        }
        FramesUntil(() => capture.Status == CvchatCaptureStatus.Capturing && Stats().creates == 2,
                    "the waiting start goes ahead once the stop is done");
        FramesKeepComing();
    }

    private static void SettingsRow()
    {
        // Already in the process's environment; its field is left empty.
        setenv("CORVANE_JANUS_ROOM", "4321", 1);
        Dictionary<string, object> fields = new Dictionary<string, object>
        {
            { "listenAddress", "198.18.7.1" },
            { "whepToken", "row-token-8e1f" },
            { "signallingPort", 8199 },
            { "bitrateKbps", 1500 },
            { "maxViewers", 3 },
            { "janusUrl", "http://198.18.7.2:8088/janus" },
            { "janusRoom", "" },
            { "stunUrl", "stun://198.18.7.3:3478" },
            { "turnUrl", "turn://row:secret@198.18.7.3:3478" },
        };
        Capturing(fields);
        Dictionary<string, string> expected = new Dictionary<string, string>
        {
            { "CORVANE_LISTEN_ADDRESS", "198.18.7.1" },
            { "CORVANE_WHEP_TOKEN", "row-token-8e1f" },
            { "CORVANE_SIGNALLING_PORT", "8199" },
            { "CORVANE_BITRATE_KBPS", "1500" },
            { "CORVANE_MAX_VIEWERS", "3" },
            { "CORVANE_JANUS_URL", "http://198.18.7.2:8088/janus" },
            { "CORVANE_JANUS_ROOM", "4321" },
            { "CORVANE_STUN_URL", "stun://198.18.7.3:3478" },
            { "CORVANE_TURN_URL", "turn://row:secret@198.18.7.3:3478" },
        };
        foreach (KeyValuePair<string, string> setting in expected)
        {
            StringBuilder value = new StringBuilder(256);
            int length = counting_client_setting(setting.Key, value, value.Capacity);
            Expect(length >= 0 && value.ToString() == setting.Value,
                   "the client sees " + setting.Key + "=" + setting.Value + ", not " + (length < 0 ? "nothing" : value.ToString()));
        }
        Expect(!Player.logs.Exists(l => l.message.Contains("row-token-8e1f") || l.message.Contains("secret")),
               "no secret in the log");
    }

    private static void CadenceEveryFrameRow()
    {
        Capturing(new Dictionary<string, object> { { "cadence", CvchatCadence.EveryFrame } });
        for (int i = 0; i < 6; i++)
        {
            int frame = StepFrame();
            Expect(GateOpen(), "the gate is open after frame " + frame);
            WaitUntil(() => Stats().lastPicture == frame, "frame " + frame + " read back");
        }
    }

    private static void CadenceEveryThirdRow()
    {
        Capturing(new Dictionary<string, object> { { "cadence", CvchatCadence.EveryNthFrame }, { "everyNthFrame", 3 } });
        List<bool> open = new List<bool>();
        for (int i = 0; i < 9; i++)
        {
            int frame = StepFrame();
            open.Add(GateOpen());
            if (open[i])
            {
                WaitUntil(() => Stats().lastPicture == frame, "frame " + frame + " read back");
            }
        }
        string pattern = string.Concat(open.ConvertAll(o => o ? "R" : "."));
        for (int i = 0; i + 3 <= open.Count; i++)
        {
            Expect(open.GetRange(i, 3).FindAll(o => o).Count == 1, "one read-back frame in every 3, not " + pattern);
        }
    }

    private static void CadenceOnRequestRow()
    {
        CvchatCapture capture = Capturing(new Dictionary<string, object> { { "cadence", CvchatCadence.OnRequest } });
        for (int i = 0; i < 10; i++)
        {
            StepFrame();
            Expect(!GateOpen(), "the gate stays shut until asked");
        }
        Expect(Stats().pushes == 0, "nothing read back before asking, not " + Stats().pushes);
        capture.RequestCapture();
        int asked = StepFrame();
        Expect(GateOpen(), "the gate opens after the frame asked for");
        WaitUntil(() => Stats().lastPicture == asked && Stats().pushes > 0, "frame " + asked + " read back");
        StepFrame();
        Expect(!GateOpen(), "and shuts again after it");
    }

    private static void FailedStartRow()
    {
        Expect(!string.IsNullOrEmpty(Environment.GetEnvironmentVariable("LD_PRELOAD")),
               "run with CVCHAT_FAILING_ALLOC preloaded");
        CvchatCapture capture = MakeScene(null);
        FramesUntil(() => capture.Status != CvchatCaptureStatus.Starting, "the start is over");
        Expect(capture.Status == CvchatCaptureStatus.Idle, "Idle after a failed start, not " + capture.Status);
        Player.Frame();
        Expect(Player.logs.FindAll(l => l.type == LogType.Error && l.message.Contains("did not start")).Count == 1,
               "one error says the capture did not start");
        Expect(Stats().creates == 0 && !PluginHoldsBuffer(), "no capture thread, no buffer");
    }

    // ----- the scene and the checks -----

    // A component that makes its own texture, and a camera rendering into it.
    private static CvchatCapture MakeScene(IDictionary<string, object> fields)
    {
        CvchatCapture capture = Player.AddComponent<CvchatCapture>(new GameObject("Streamer"), fields);
        Camera camera = new GameObject("Camera").AddComponent<Camera>();
        camera.targetTexture = capture.CaptureTexture;
        return capture;
    }

    private static CvchatCapture Capturing(IDictionary<string, object> fields)
    {
        CvchatCapture capture = MakeScene(fields);
        FramesUntil(() => capture.Status == CvchatCaptureStatus.Capturing, "the status says Capturing");
        // The status says the capture thread was started; its client exists
        // once the thread has its own context, which shares the engine's.
        WaitUntil(() => Stats().creates == Stats().destroys + 1, "the capture's client is created");
        return capture;
    }

    // Unity's quit: everything is destroyed, and the capture must end.
    private static void Teardown()
    {
        Player.Quit();
        WaitUntil(() => NothingHeld() && CaptureThreadGone(), "nothing left running after quit");
    }

    // A frame, and the render thread done with it.
    private static int StepFrame()
    {
        Player.Frame();
        Shim.shim_drain();
        return Player.frameCount;
    }

    // Frames keep coming, and they are recent pictures, not stale ones.
    private static void FramesKeepComing()
    {
        for (int window = 0; window < 3; window++)
        {
            int pushes = Stats().pushes;
            int frame = Player.frameCount;
            FramesUntil(() => Stats().pushes > pushes && Stats().lastPicture > frame, "frames in window " + window);
        }
        Expect(Stats().badFrames == 0, "every frame a picture the engine rendered");
    }

    private static ClientStats Stats()
    {
        ClientStats stats;
        counting_client_stats(out stats);
        return stats;
    }

    private static void FindPluginData()
    {
        if (pluginRecord != IntPtr.Zero)
        {
            return;
        }
        IntPtr library = dlopen("libcvchat-lib.so", 2 | 4);
        Expect(library != IntPtr.Zero, "the plugin is loaded");
        pluginRecord = dlsym(library, "plugin");
        frameIndex = dlsym(library, "frame_index");
    }

    private static bool PluginHoldsBuffer()
    {
        FindPluginData();
        return Marshal.ReadIntPtr(pluginRecord, 8) != IntPtr.Zero;
    }

    private static bool GateOpen()
    {
        FindPluginData();
        return (ulong)Marshal.ReadInt64(frameIndex) % 300 == 0;
    }

    // No capture buffer and every client destroyed.
    private static bool NothingHeld()
    {
        ClientStats s = Stats();
        return s.creates == s.destroys && (s.creates == 0 || !PluginHoldsBuffer());
    }

    private static bool CaptureThreadGone()
    {
        int tid = Stats().clientTid;
        return tid == 0 || !Directory.Exists("/proc/self/task/" + tid);
    }

    private static void WaitUntil(Func<bool> done, string what)
    {
        Stopwatch clock = Stopwatch.StartNew();
        while (!done())
        {
            Expect(clock.Elapsed < Deadline, what + " (waited " + Deadline.TotalSeconds + " s)");
            Thread.Sleep(2);
        }
    }

    // Frames run, each with its rendering done, until done() holds.
    private static void FramesUntil(Func<bool> done, string what)
    {
        Stopwatch clock = Stopwatch.StartNew();
        while (!done())
        {
            Expect(clock.Elapsed < Deadline, what + " (ran frames for " + Deadline.TotalSeconds + " s)");
            StepFrame();
        }
    }

    private static void Expect(bool condition, string what)
    {
        if (!condition)
        {
            throw new Exception(what);
        }
    }

    private static string Describe()
    {
        ClientStats s = Stats();
        return "  client: creates " + s.creates + ", destroys " + s.destroysEntered + " entered / " + s.destroys +
               " done, set_frame_size " + s.frameSizes + ", pushes " + s.pushes + " (" + s.badFrames +
               " broken, " + s.tornFrames + " torn), last picture " + s.lastPicture + "; frame " + Player.frameCount;
    }
}
