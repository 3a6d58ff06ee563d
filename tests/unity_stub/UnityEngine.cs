// A stand-in for the part of UnityEngine that the package's scripts use,
// with the signatures of Unity's own API, built as UnityEngine.dll.
//
// It also plays the engine, for running the scripts under Mono: GameObjects
// and components get their MonoBehaviour messages in Unity's order, driven
// one frame at a time by UnityEngine.StandIn.Player; coroutines resume after
// Update or at the end of the frame; cameras render into their target
// textures; GL.IssuePluginEvent runs the event on a render thread of the
// stand-in's own, in order with the rendering, with an EGL context current
// (the native shim libunity_engine_shim.so).
using System;
using System.Collections;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;

namespace AOT
{
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { }
    }
}

namespace UnityEngine
{
    public class Object
    {
        private string objectName = "";
        internal bool destroyed;

        public string name
        {
            get
            {
                Component component = this as Component;
                if (!ReferenceEquals(component, null) && !ReferenceEquals(component.gameObject, null))
                {
                    return component.gameObject.name;
                }
                return objectName;
            }
            set { objectName = value; }
        }

        public static void Destroy(Object obj) { StandIn.Player.Destroy(obj); }

        // Unity's equality: a destroyed object equals null.
        private static bool Alive(Object obj) { return !ReferenceEquals(obj, null) && !obj.destroyed; }

        public static bool operator ==(Object x, Object y)
        {
            bool xGone = !Alive(x), yGone = !Alive(y);
            if (xGone || yGone)
            {
                return xGone && yGone;
            }
            return ReferenceEquals(x, y);
        }

        public static bool operator !=(Object x, Object y) { return !(x == y); }
        public static implicit operator bool(Object exists) { return Alive(exists); }
        public override bool Equals(object other) { return this == (other as Object); }
        public override int GetHashCode() { return base.GetHashCode(); }
    }

    public sealed class GameObject : Object
    {
        internal readonly List<Component> components = new List<Component>();

        public GameObject() : this("New Game Object") { }
        public GameObject(string name) { this.name = name; }

        public T AddComponent<T>() where T : Component
        {
            return (T)StandIn.Player.AddComponent(this, typeof(T), null);
        }

        public T GetComponent<T>() where T : Component
        {
            foreach (Component c in components)
            {
                if (c is T && c)
                {
                    return (T)c;
                }
            }
            return null;
        }
    }

    public class Component : Object
    {
        public GameObject gameObject { get; internal set; }
    }

    public class Behaviour : Component
    {
        internal bool isEnabled = true;
        internal bool awake;

        public bool enabled
        {
            get { return isEnabled; }
            set
            {
                if (isEnabled == value)
                {
                    return;
                }
                isEnabled = value;
                StandIn.Player.EnabledChanged(this);
            }
        }

        public bool isActiveAndEnabled { get { return isEnabled && awake && !destroyed; } }
    }

    public sealed class Coroutine
    {
        internal readonly MonoBehaviour owner;
        internal readonly IEnumerator routine;
        internal bool stopped;
        internal Coroutine(MonoBehaviour owner, IEnumerator routine)
        {
            this.owner = owner;
            this.routine = routine;
        }
    }

    public class MonoBehaviour : Behaviour
    {
        public Coroutine StartCoroutine(IEnumerator routine) { return StandIn.Player.StartCoroutine(this, routine); }
        public void StopCoroutine(Coroutine routine)
        {
            if (routine != null)
            {
                routine.stopped = true;
            }
        }
    }

    public class YieldInstruction { }

    public sealed class WaitForEndOfFrame : YieldInstruction { }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class SerializeField : Attribute { }

    public abstract class PropertyAttribute : Attribute { }

    [AttributeUsage(AttributeTargets.Field, AllowMultiple = true)]
    public class HeaderAttribute : PropertyAttribute
    {
        public readonly string header;
        public HeaderAttribute(string header) { this.header = header; }
    }

    [AttributeUsage(AttributeTargets.Field)]
    public class TooltipAttribute : PropertyAttribute
    {
        public readonly string tooltip;
        public TooltipAttribute(string tooltip) { this.tooltip = tooltip; }
    }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class MinAttribute : PropertyAttribute
    {
        public readonly float min;
        public MinAttribute(float min) { this.min = min; }
    }

    public enum RenderTextureFormat { ARGB32 = 0, Depth = 1, ARGBHalf = 2 }

    public class Texture : Object
    {
        public virtual int width { get; set; }
        public virtual int height { get; set; }
        public virtual IntPtr GetNativeTexturePtr() { return IntPtr.Zero; }
    }

    public class RenderTexture : Texture
    {
        private uint glName;

        public RenderTexture(int width, int height, int depth, RenderTextureFormat format)
        {
            this.width = width;
            this.height = height;
            StandIn.Player.textures.Add(this);
        }

        public bool Create()
        {
            if (glName == 0 && !destroyed)
            {
                glName = StandIn.Shim.shim_create_texture(width, height);
            }
            return glName != 0;
        }

        public void Release()
        {
            if (glName != 0)
            {
                StandIn.Shim.shim_delete_texture(glName);
                glName = 0;
            }
        }

        public bool IsCreated() { return glName != 0; }

        // Unity creates a texture that is not created yet.
        public override IntPtr GetNativeTexturePtr()
        {
            Create();
            return new IntPtr(glName);
        }

        internal uint NativeName { get { return glName; } }

        // The context that held it has gone.
        internal void Lose() { glName = 0; }
    }

    public sealed class Camera : Behaviour
    {
        public RenderTexture targetTexture { get; set; }
        public static Camera main { get { return null; } }
        public void CopyFrom(Camera other) { }
    }

    public sealed class GL
    {
        public static void IssuePluginEvent(IntPtr callback, int eventID)
        {
            StandIn.Shim.shim_issue_plugin_event(callback, eventID);
        }
    }

    public enum LogType { Error = 0, Assert = 1, Warning = 2, Log = 3, Exception = 4 }

    public static class Debug
    {
        public static void Log(object message) { StandIn.Player.Record(LogType.Log, message); }
        public static void LogWarning(object message) { StandIn.Player.Record(LogType.Warning, message); }
        public static void LogError(object message) { StandIn.Player.Record(LogType.Error, message); }
    }

    public enum RuntimePlatform { LinuxPlayer = 13, Android = 11 }

    public sealed class Application
    {
        public static RuntimePlatform platform { get { return RuntimePlatform.Android; } }
    }

    public sealed class SystemInfo
    {
        public static Rendering.GraphicsDeviceType graphicsDeviceType
        {
            get { return Rendering.GraphicsDeviceType.OpenGLES3; }
        }
    }
}

namespace UnityEngine.Rendering
{
    public enum GraphicsDeviceType { OpenGLES2 = 8, OpenGLES3 = 11, Vulkan = 21 }
}

namespace UnityEngine.StandIn
{
    // The native side: the render thread and its EGL context.
    public static class Shim
    {
        private const string Library = "unity_engine_shim";
        [DllImport(Library)] public static extern int shim_start();
        [DllImport(Library)] public static extern void shim_stop();
        [DllImport(Library)] public static extern uint shim_create_texture(int width, int height);
        [DllImport(Library)] public static extern void shim_delete_texture(uint name);
        [DllImport(Library)] public static extern void shim_draw(uint name, uint frame);
        [DllImport(Library)] public static extern void shim_issue_plugin_event(IntPtr callback, int eventId);
        [DllImport(Library)] public static extern void shim_drain();
        [DllImport(Library)] public static extern void shim_hold(int on);
        [DllImport(Library)] public static extern void shim_lose_context();
        [DllImport(Library)] public static extern void shim_new_context();
        [DllImport(Library)] public static extern int shim_live_textures();
    }

    // The engine's main loop, one frame per call of Frame, in Unity's order.
    public static class Player
    {
        public struct LogEntry
        {
            public LogType type;
            public string message;
        }

        public static readonly List<LogEntry> logs = new List<LogEntry>();
        public static readonly List<Exception> exceptions = new List<Exception>();
        public static int frameCount;
        internal static readonly List<RenderTexture> textures = new List<RenderTexture>();
        private static readonly List<Behaviour> behaviours = new List<Behaviour>();
        private static readonly HashSet<Behaviour> started = new HashSet<Behaviour>();
        private static readonly List<Component> pendingDestroy = new List<Component>();
        private static List<Coroutine> nextFrame = new List<Coroutine>();
        private static List<Coroutine> endOfFrame = new List<Coroutine>();

        public static void Start()
        {
            if (Shim.shim_start() != 0)
            {
                throw new InvalidOperationException("the render thread has no EGL context");
            }
        }

        public static void Shutdown() { Shim.shim_stop(); }

        internal static void Record(LogType type, object message)
        {
            logs.Add(new LogEntry { type = type, message = message == null ? "Null" : message.ToString() });
            Console.WriteLine("[" + type + "] " + message);
        }

        // As Unity's serializer does before Awake: the inspector's values.
        public static T AddComponent<T>(GameObject go, IDictionary<string, object> serialized) where T : Component
        {
            return (T)AddComponent(go, typeof(T), serialized);
        }

        internal static Component AddComponent(GameObject go, Type type, IDictionary<string, object> serialized)
        {
            Component c = (Component)Activator.CreateInstance(type, true);
            c.gameObject = go;
            if (serialized != null)
            {
                foreach (KeyValuePair<string, object> field in serialized)
                {
                    FieldInfo info = FindField(type, field.Key);
                    if (info == null)
                    {
                        throw new ArgumentException(type.Name + " has no serialized field " + field.Key);
                    }
                    info.SetValue(c, field.Value);
                }
            }
            go.components.Add(c);
            Behaviour b = c as Behaviour;
            if (!ReferenceEquals(b, null))
            {
                behaviours.Add(b);
                b.awake = true;
                Send(b, "Awake");
                if (b.isEnabled && !b.destroyed)
                {
                    Send(b, "OnEnable");
                }
            }
            return c;
        }

        private static FieldInfo FindField(Type type, string field)
        {
            for (Type t = type; t != null; t = t.BaseType)
            {
                FieldInfo info = t.GetField(field, BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic);
                if (info != null && (info.IsPublic || info.IsDefined(typeof(SerializeField), false)))
                {
                    return info;
                }
            }
            return null;
        }

        internal static void EnabledChanged(Behaviour b)
        {
            if (!b.awake || b.destroyed)
            {
                return;
            }
            Send(b, b.isEnabled ? "OnEnable" : "OnDisable");
        }

        internal static void Destroy(Object obj)
        {
            if (ReferenceEquals(obj, null) || obj.destroyed)
            {
                return;
            }
            GameObject go = obj as GameObject;
            if (!ReferenceEquals(go, null))
            {
                pendingDestroy.AddRange(go.components);
                go.destroyed = true;
                return;
            }
            Component c = obj as Component;
            if (!ReferenceEquals(c, null))
            {
                pendingDestroy.Add(c);
                return;
            }
            RenderTexture rt = obj as RenderTexture;
            if (!ReferenceEquals(rt, null))
            {
                rt.Release();
                textures.Remove(rt);
            }
            obj.destroyed = true;
        }

        internal static Coroutine StartCoroutine(MonoBehaviour owner, IEnumerator routine)
        {
            Coroutine co = new Coroutine(owner, routine);
            Step(co);
            return co;
        }

        // Runs a coroutine to its next yield and files it by what it waits for.
        private static void Step(Coroutine co)
        {
            if (co.stopped || co.owner.destroyed)
            {
                return;
            }
            bool more;
            try
            {
                more = co.routine.MoveNext();
            }
            catch (Exception e)
            {
                Fail(co.owner, "coroutine", e);
                return;
            }
            if (!more)
            {
                return;
            }
            if (co.routine.Current is WaitForEndOfFrame)
            {
                endOfFrame.Add(co);
            }
            else
            {
                nextFrame.Add(co);
            }
        }

        private static void Fail(Behaviour b, string message, Exception e)
        {
            exceptions.Add(e);
            Record(LogType.Exception, b.GetType().Name + "." + message + ": " + e);
        }

        private static void Send(Behaviour b, string message, params object[] args)
        {
            MethodInfo method = null;
            for (Type t = b.GetType(); t != null && method == null; t = t.BaseType)
            {
                method = t.GetMethod(message, BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic |
                                     BindingFlags.DeclaredOnly);
            }
            if (method == null)
            {
                return;
            }
            try
            {
                method.Invoke(b, args.Length == 0 ? null : args);
            }
            catch (TargetInvocationException e)
            {
                Fail(b, message, e.InnerException);
            }
        }

        private static List<Behaviour> Live()
        {
            return behaviours.FindAll(b => !b.destroyed);
        }

        // One frame: Start, Update, coroutines, LateUpdate, the destroys of
        // this frame, the cameras' rendering, then the end-of-frame
        // coroutines (whose plugin events run behind that rendering).
        public static void Frame()
        {
            frameCount++;
            foreach (Behaviour b in Live())
            {
                if (b.isActiveAndEnabled && started.Add(b))
                {
                    Send(b, "Start");
                }
            }
            foreach (Behaviour b in Live())
            {
                if (b.isActiveAndEnabled)
                {
                    Send(b, "Update");
                }
            }
            List<Coroutine> resume = nextFrame;
            nextFrame = new List<Coroutine>();
            resume.ForEach(Step);
            foreach (Behaviour b in Live())
            {
                if (b.isActiveAndEnabled)
                {
                    Send(b, "LateUpdate");
                }
            }
            RunDestroys();
            foreach (Behaviour b in Live())
            {
                Camera camera = b as Camera;
                if (!ReferenceEquals(camera, null) && camera.isActiveAndEnabled && camera.targetTexture &&
                    camera.targetTexture.IsCreated())
                {
                    Shim.shim_draw(camera.targetTexture.NativeName, (uint)frameCount);
                }
            }
            resume = endOfFrame;
            endOfFrame = new List<Coroutine>();
            resume.ForEach(Step);
        }

        private static void RunDestroys()
        {
            List<Component> doomed = new List<Component>(pendingDestroy);
            pendingDestroy.Clear();
            foreach (Component c in doomed)
            {
                if (c.destroyed)
                {
                    continue;
                }
                Behaviour b = c as Behaviour;
                if (!ReferenceEquals(b, null) && b.isActiveAndEnabled)
                {
                    Send(b, "OnDisable");
                }
                if (!ReferenceEquals(b, null))
                {
                    Send(b, "OnDestroy");
                }
                c.destroyed = true;
            }
        }

        // Android sends the app to the background: the scripts hear of it
        // first; then the render thread, once it has run what is queued, loses
        // its EGL context and with it every texture.
        public static void Pause()
        {
            foreach (Behaviour b in Live())
            {
                Send(b, "OnApplicationPause", true);
            }
            Shim.shim_lose_context();
            foreach (RenderTexture rt in textures)
            {
                rt.Lose();
            }
        }

        // Back to the foreground with a new EGL context.
        public static void Resume()
        {
            Shim.shim_new_context();
            foreach (Behaviour b in Live())
            {
                Send(b, "OnApplicationPause", false);
            }
        }

        // Unity's order at quit: OnApplicationQuit to all, then every object
        // is disabled and destroyed.
        public static void Quit()
        {
            foreach (Behaviour b in Live())
            {
                Send(b, "OnApplicationQuit");
            }
            foreach (Behaviour b in Live())
            {
                pendingDestroy.Add(b);
            }
            RunDestroys();
        }
    }
}
