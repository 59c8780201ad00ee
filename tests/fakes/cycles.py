"""A check that the cycle collector frees an object held in a cycle through
one of its attributes (the attribute holds something that refers back)."""
import gc
import weakref


def cycle_is_freed(make_owner, attribute, make_holder):
    """Set `attribute` of a new owner to a new holder that refers back to the
    owner, drop both: True when a collection frees the owner."""
    owner = make_owner()
    holder = make_holder()
    holder.owner = owner
    setattr(owner, attribute, holder)
    gone = weakref.ref(owner)
    del owner, holder
    gc.collect()
    return gone() is None
