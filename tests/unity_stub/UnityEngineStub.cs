// Declarations of the few UnityEngine members that unity/Assets/Scripts
// uses, with the signatures of Unity's own API, so that Debian's C#
// compiler can type-check the scripts without Unity. Nothing here runs.
using System;
using System.Collections;

namespace UnityEngine
{
    public class Object
    {
        public string name { get; set; }
        public static void Destroy(Object obj) { }
        public static bool operator ==(Object x, Object y) { return ReferenceEquals(x, y); }
        public static bool operator !=(Object x, Object y) { return !ReferenceEquals(x, y); }
        public static implicit operator bool(Object exists) { return !ReferenceEquals(exists, null); }
        public override bool Equals(object other) { return ReferenceEquals(this, other); }
        public override int GetHashCode() { return 0; }
    }

    public class Component : Object { }

    public class Behaviour : Component
    {
        public bool enabled { get; set; }
        public bool isActiveAndEnabled { get { return enabled; } }
    }

    public class Coroutine { }

    public class MonoBehaviour : Behaviour
    {
        public Coroutine StartCoroutine(IEnumerator routine) { return null; }
        public void StopCoroutine(Coroutine routine) { }
    }

    public class YieldInstruction { }

    public sealed class WaitForEndOfFrame : YieldInstruction { }

    [AttributeUsage(AttributeTargets.Field)]
    public sealed class SerializeField : Attribute { }

    public enum RenderTextureFormat { ARGB32 = 0, Depth = 1, ARGBHalf = 2 }

    public class Texture : Object
    {
        public virtual int width { get; set; }
        public virtual int height { get; set; }
        public IntPtr GetNativeTexturePtr() { return IntPtr.Zero; }
    }

    public class RenderTexture : Texture
    {
        public RenderTexture(int width, int height, int depth, RenderTextureFormat format) { }
        public bool Create() { return true; }
        public void Release() { }
        public bool IsCreated() { return true; }
    }

    public sealed class GL
    {
        public static void IssuePluginEvent(IntPtr callback, int eventID) { }
    }

    public static class Debug
    {
        public static void Log(object message) { }
        public static void LogWarning(object message) { }
        public static void LogError(object message) { }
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
