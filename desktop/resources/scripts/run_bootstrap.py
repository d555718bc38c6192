# Runs a project's entry file as the main module of the project's own package, so that
# relative imports in it resolve inside the project folder. Arguments: folder, entry.
import importlib.machinery, os, sys, tokenize, types
folder, entry = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
if folder not in sys.path:
    sys.path.insert(0, folder)
package = types.ModuleType("_quorvix_project")
package.__file__ = entry
package.__path__ = [folder]
package.__spec__ = importlib.machinery.ModuleSpec("_quorvix_project", None, origin=entry, is_package=True)
package.__spec__.submodule_search_locations = [folder]
sys.modules["_quorvix_project"] = package
main = types.ModuleType("__main__")
main.__file__ = entry
main.__package__ = "_quorvix_project"
main.__spec__ = importlib.machinery.ModuleSpec("__main__", None, origin=entry)
main.__builtins__ = __builtins__
sys.modules["__main__"] = main
with tokenize.open(entry) as source:
    code = compile(source.read(), entry, "exec")
exec(code, main.__dict__)
